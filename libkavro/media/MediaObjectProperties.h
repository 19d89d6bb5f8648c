#pragma once

#include <cstdint>

namespace libkavro {

// The object property codes the media catalogue reads from a camera's property lists; Rating is also written back
// and heard of in events. The protocol layer carries object property codes as plain numbers, so their values live
// here, with the catalogue that gives them meaning.
enum class MediaObjectProperty : uint16_t {
    Orientation = 0xD800,
    SmallThumbSize = 0xD850,
    EmbeddedJpgSize = 0xD855,
    EmbeddedJpgHeight = 0xD856,
    EmbeddedJpgWidth = 0xD857,
    MediumThumbSize = 0xD858,
    MediumThumbHeight = 0xD859,
    MediumThumbWidth = 0xD85A,
    ObjectSize = 0xDC04,
    ObjectFileName = 0xDC07,
    DateCreated = 0xDC08,
    PersistentUniqueObjectIdentifier = 0xDC41,
    RepresentativeSampleFormat = 0xDC81,
    RepresentativeSampleSize = 0xDC82,
    RepresentativeSampleHeight = 0xDC83,
    RepresentativeSampleWidth = 0xDC84,
    Width = 0xDC87,
    Height = 0xDC88,
    Rating = 0xDC8A,
};

// The property groups a property list is asked for: the listing's own, and the one that adds the camera's persistent
// unique identifier.
inline constexpr uint32_t PropertyGroup = 0x80;
inline constexpr uint32_t PropertyGroupWithIdentifier = 0x100;

} // namespace libkavro
