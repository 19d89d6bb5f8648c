#pragma once

#include "foundation/Enums.h"
#include "foundation/Geometry.h"
#include "foundation/SettingValue.h"

#include <optional>
#include <string>
#include <vector>

namespace libkavro {

class RawBuffer;

// One exposure value as the camera shows it during live view.
struct LiveExposureDataField {
    SettingValue value{};
    std::string name{};     // the value's enumerator name
    bool automatic = false; // the camera chooses this value itself under the exposure program
    bool readOnly = false;

    friend bool operator==(const LiveExposureDataField&, const LiveExposureDataField&) = default;
};

// The live exposure values; each is empty until the camera has reported it.
struct LiveExposureData {
    std::optional<LiveExposureDataField> sensitivity{};
    std::optional<LiveExposureDataField> exposureTime{};
    std::optional<LiveExposureDataField> aperture{};
    std::optional<LiveExposureDataField> exposureCompensation{};

    friend bool operator==(const LiveExposureData&, const LiveExposureData&) = default;
};

// A focus frame or cross over the live-view image, as four corners in normalised coordinates.
struct StreamFocusItem {
    // Corners of the axis-aligned box of `size` around `centre`.
    StreamFocusItem(StreamFocusItemType type, PointFloat2d centre, SizeFloat2d size, AutoFocusState state);

    StreamFocusItemType type;
    PointFloat2d topLeft;
    PointFloat2d topRight;
    PointFloat2d bottomRight;
    PointFloat2d bottomLeft;
    AutoFocusState state;

    friend bool operator==(const StreamFocusItem&, const StreamFocusItem&) = default;
};

// What the library knows about one live-view frame besides its image.
struct StreamMetadata {
    std::optional<LiveExposureData> liveExposureData{};
    std::vector<StreamFocusItem> focusItems{};

    friend bool operator==(const StreamMetadata&, const StreamMetadata&) = default;
};

// Receives live-view frames; implemented by the library's user and given to the connection. Called as every
// callback is (`Callbacks.h`: never where library work waits, may wait for another answer, bounded at exit). The
// library delivers through `frame`, which checks that rule and runs `onFrame`.
class StreamListener {
public:
    virtual ~StreamListener() = default;

    // `image` is a JPEG image that the next frame overwrites: a listener that keeps it copies it.
    // `metadata` is empty when it could not be built.
    void frame(const RawBuffer& image, const std::optional<StreamMetadata>& metadata);

protected:
    virtual void onFrame(const RawBuffer& image, const std::optional<StreamMetadata>& metadata) = 0;
};

} // namespace libkavro
