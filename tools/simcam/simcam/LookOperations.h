#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/CatalogueOperations.h"

// The looks stored on the camera: each is an object with a look number (0xD861), a name (0xDC44), an icon (0xDC86)
// and look-up-table data (0xD860). The host lists them as one object property list, uploads one as such a list in
// its data-out phase, deletes one, and makes one the active look for photo (0xD69C) or video (0xD69D).
namespace simcam {

namespace vop {
constexpr uint16_t KAGetLookList = 0x9033;
constexpr uint16_t KAUploadLook = 0x9035;
constexpr uint16_t KADeleteLook = 0x9038;
constexpr uint16_t KASetActiveLook = 0x9039;
} // namespace vop

namespace prop {
constexpr uint16_t ActivePhotoLook = 0xD69C;
constexpr uint16_t ActiveVideoLook = 0xD69D;
} // namespace prop

namespace lookprop {
constexpr uint16_t Number = 0xD861;
constexpr uint16_t Name = 0xDC44;
constexpr uint16_t Icon = 0xDC86;
constexpr uint16_t Table = 0xD860;
} // namespace lookprop

// The four properties of a look, in the order the camera lists them.
std::vector<ObjectProperty> lookProperties(uint32_t number, const std::string& name,
                                           const std::vector<uint8_t>& icon = {1},
                                           const std::vector<uint8_t>& table = {1});

// The camera's looks. Handlers read and change it under the camera's lock; tests under `Camera::update`.
struct LookStore {
    // Each look's properties by object handle, in list order; a test may store any properties, of any type.
    std::map<uint32_t, std::vector<ObjectProperty>> looks;
    // Uploads answer StoreFull once this many looks are stored; empty: never.
    std::optional<size_t> capacity;
    // Answered by the listing in place of the encoded looks.
    std::optional<std::vector<uint8_t>> rawList;
    // The data-out phase of every upload received, in order (also the refused ones).
    std::vector<std::vector<uint8_t>> uploads;
};

// The listing of the looks as the camera encodes it.
std::vector<uint8_t> encodeLookList(const LookStore& store);

// Registers the four look operations and the active-look properties (0, none). The listing takes 0xFFFF and
// 0xFFFFFFFF; an upload whose list does not decode, or holds no handle, is refused InvalidParameter; delete and set
// active refuse an unknown handle with InvalidObjectHandle, set active a second argument other than 16 (photo) or 32
// (video) with InvalidParameter. Setting the active look raises DevicePropChanged.
std::shared_ptr<LookStore> registerLookOperations(Camera& camera);

} // namespace simcam
