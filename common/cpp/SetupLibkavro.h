#pragma once

#include "connection/ConnectionServiceWrapper.h"
#include "disk/HeldFolder.h"
#include "library/LibKavroImpl.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <filesystem>
#include <memory>

// The process's camera library; set by `setupLibkavro`.
extern std::shared_ptr<libkavro::LibKavroImpl> libkavroInstance;

// Builds the camera library on the USB transport and the cache folder (database, file store and downloads all live
// there), routes its log lines into the application log, keeps it in `libkavroInstance` (releasing an earlier one)
// and returns its connection entry. The library's exceptions ("Could not init Database", an unusable folder) reach
// the caller. Call once at start, before the TetherService is made. The store starts from the folder held, the
// database and the library's paths take its path.
std::shared_ptr<libkavro::ConnectionServiceWrapper> setupLibkavro(std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                                                                  const libkavro::HeldFolder& cacheFolder);
// As above on the folder at `cacheDirectory`, opened once.
std::shared_ptr<libkavro::ConnectionServiceWrapper> setupLibkavro(std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                                                                  const std::filesystem::path& cacheDirectory);
