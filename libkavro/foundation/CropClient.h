#pragma once

#include "foundation/Enums.h"
#include "foundation/Result.h"

#include <cstdint>
#include <string>

namespace libkavro {

// Rotates and crops cached image files for the media service; supplied by the library's user, who
// alone decides what the four amounts mean. A failure's text is in the message of the result.
//
// Thread: called as every callback is (`Callbacks.h`): through the door into application code, on a completion
// thread (never the task queue's worker, a transport's receive thread or under a library lock), so `crop` may ask the
// library something and wait for its answer. The load that asked for the crop answers once `crop` has returned.
class CropClient {
public:
    virtual ~CropClient() = default;
    virtual Result crop(const std::string& imagePath, int32_t amount1, int32_t amount2, int32_t amount3,
                        int32_t amount4, ImageOrientation orientation) = 0;
};

} // namespace libkavro
