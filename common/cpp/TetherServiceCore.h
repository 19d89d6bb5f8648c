#pragma once

#include "TetherCore.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <memory>
#include <string>

// The programs' core: the tether service over the camera library, which reaches the camera through the platform's
// USB transport. Claims the cache folder for this program (another program holding it ends the start-up: "the cache
// folder ... is in use by another kavro-tether") and removes the incomplete downloads an earlier run left, then builds
// the library on the transport and the cache folder, then the service, in that order; the library's exceptions
// reach the caller and end the start-up. `pollSettings` is the service's settings mode (false:
// reports follow property events; true: the report is rebuilt every second).
// The folder is the one the program opened at its start (see PrivateFolder.h): the claim, the library's store and the
// downloads all start from that descriptor, and none opens the folder again by its path.
std::unique_ptr<TetherCore> makeTetherServiceCore(std::shared_ptr<libkavro::USBCameraDelegate> transport,
                                                  const libkavro::HeldFolder& cacheFolder, bool pollSettings);
