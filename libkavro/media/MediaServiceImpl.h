#pragma once

#include "foundation/Result.h"

#include <string>

namespace libkavro {

// The media catalogue and download service of a connection, in its part that needs no camera: writing the
// embedded preview of an image file out, which the tool service offers as well.
class MediaServiceImpl {
public:
    // Writes the largest JPEG preview embedded in the image file `source` to `output`; see
    // extractLargestEmbeddedJpg (files/EmbeddedJpg.h) for the guarantees and the failures.
    static Result extractEmbeddedJpg(const std::string& source, const std::string& output);
};

} // namespace libkavro
