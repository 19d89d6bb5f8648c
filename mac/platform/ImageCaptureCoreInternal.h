#pragma once

// What the browser and the devices of the ImageCaptureCore stand-in share; not part of the platform's face.

#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/ImageCaptureCore.h"

namespace macplatform {

inline NSErrorPtr makeError(long code, std::string text) {
    return std::make_shared<const NSError>(NSError{ICErrorDomain, code, std::move(text)});
}

// Runs `block` on the main run loop, after what was posted before it.
inline void post(dispatch_block_t block) { dispatch_async(dispatch_get_main_queue(), std::move(block)); }

} // namespace macplatform
