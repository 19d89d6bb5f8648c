#pragma once

#include "TetherCore.h"

#include <memory>
#include <string>

// The program's core: the tether service over the camera library, which reaches the camera through the macOS USB
// transport. Builds the transport (a shared object: the library and the service hold it), the library on the cache
// folder, and the service, in that order; the library's exceptions reach the caller and end the start-up.
std::unique_ptr<TetherCore> makeTetherServiceCore(const std::string& cacheFolder);
