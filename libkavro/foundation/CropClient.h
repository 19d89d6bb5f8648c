#pragma once

#include "foundation/Enums.h"
#include "foundation/Result.h"

#include <cstdint>
#include <string>

namespace libkavro {

// Rotates and crops cached image files for the media service; supplied by the library's user, who
// alone decides what the four amounts mean. A failure's text is in the message of the result.
class CropClient {
public:
    virtual ~CropClient() = default;
    virtual Result crop(const std::string& imagePath, int32_t amount1, int32_t amount2, int32_t amount3,
                        int32_t amount4, ImageOrientation orientation) = 0;
};

} // namespace libkavro
