#pragma once

// Gives each of the standard descriptors 0, 1 and 2 that the process was started without the null device, so that
// the first file the program opens never takes the number of one: its log would otherwise receive the host frames
// written to standard output, or the lines written to standard error. Call first in main, before anything opens a
// file. A descriptor that cannot be given stays closed (there is nothing else to do before the log exists).
void openClosedStandardDescriptors();
