// The media service's extraction of the largest JPEG preview embedded in an image file.
#include "media/MediaServiceImpl.h"

#include "files/EmbeddedJpg.h"

namespace libkavro {

Result MediaServiceImpl::extractEmbeddedJpg(const std::string& source, const std::string& output) {
    return extractLargestEmbeddedJpg(source, output);
}

} // namespace libkavro
