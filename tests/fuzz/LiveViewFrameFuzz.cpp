// A live-view frame: every input is read within its bytes; it is valid only when its header is whole and its
// image offset lies inside it (not 0), and then also only when its geometry is one a frame can hold; the image
// is then the rest of the frame, and every focus item in every orientation is finite. The reader is reused from input
// to input, as the control service reuses it.
#include "control/IPPTLiveViewStreamReader.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>

using namespace libkavro;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static IPPTLiveViewStreamReader reader;
    const bool valid = reader.read(std::span<const uint8_t>(data, size));
    if (size < IPPTLiveViewStreamReader::HeaderSize) {
        require(!valid);
        return 0;
    }
    const uint32_t offset = reader.imageDataOffset();
    require(!valid || (offset != 0 && offset <= size));
    if (valid) require(reader.image().length() == size - offset);
    const auto& metadata = reader.metadata();
    require(metadata.afFrames.size() <= size / 32 && metadata.afCrosses.size() <= size / 8);
    for (const std::optional<ImageOrientation> orientation :
         {std::optional<ImageOrientation>(), std::optional(ImageOrientation::TOP),
          std::optional(ImageOrientation::RIGHT), std::optional(ImageOrientation::BOTTOM),
          std::optional(ImageOrientation::LEFT)}) {
        const auto items = liveViewFocusItems(metadata, orientation, AutoFocusState::FOUND);
        require(items.size() <= metadata.afFrames.size() + 1);
        for (const auto& item : items) {
            for (const auto& corner : {item.topLeft, item.topRight, item.bottomRight, item.bottomLeft})
                require(std::isfinite(corner.x) && std::isfinite(corner.y));
        }
    }
    return 0;
}
