#pragma once

#include "foundation/Result.h"

#include <string>

namespace libkavro {

// Writes the largest JPEG preview embedded in the image file `source` (a JPEG, TIFF or DNG) to `output`,
// replacing what was there. Synchronous, on the calling thread; any thread, as long as no two calls write the
// same output. Streams through one fixed buffer, whatever the preview's size.
//
// SUCCESS (no payload, no message) only when every byte of the preview reached `output`. Failures are logged at
// ERROR and answered with an empty payload: DOES_NOT_EXIST when the source cannot be opened, is no image the
// Exif reader knows, holds no preview, or the output cannot be opened; OPERATION_FAILED when the preview
// reaches past the end of the source, does not begin with the JPEG start-of-image marker (FF D8), or its bytes
// could not all be read or written (a regular output file is then removed).
Result extractLargestEmbeddedJpg(const std::string& source, const std::string& output);

} // namespace libkavro
