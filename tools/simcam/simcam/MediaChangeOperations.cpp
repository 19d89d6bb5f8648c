/*
 * Handles the requests that change what the camera stores: rating one object or several, setting
 * the date and time, and formatting a storage. Both rating handlers end in `setRating`, and each
 * handler checks its request before it changes any state.
 */
#include "simcam/MediaChangeOperations.h"

#include <algorithm>
#include <iterator>

namespace simcam {

namespace {

constexpr uint16_t ObjectPropNotSupported = 0xA80A;
constexpr uint16_t InvalidObjectPropFormat = 0xA802;

// Removes the old rating before adding the new one, so an object never lists two. The rating moves
// to the end of the property list.
void setRating(ObjectEntry& object, uint16_t rating) {
    auto& properties = object.properties;
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [](const ObjectProperty& p) { return p.code == RatingProperty; }),
                     properties.end());
    properties.push_back(ObjectProperty::of(RatingProperty, PtpValue::u16(rating)));
}

Reply setObjectPropValue(CameraState& state, const Request& request) {
    const auto object = state.objects.find(request.param(0));
    if (object == state.objects.end()) return Reply::error(rc::InvalidObjectHandle);
    if (request.param(1) != RatingProperty) return Reply::error(ObjectPropNotSupported);
    // The rating is a 16-bit value; checking the length first keeps the read below from running
    // short.
    if (request.dataOut.size() != 2) return Reply::error(InvalidObjectPropFormat);
    ByteReader reader(request.dataOut);
    setRating(object->second, reader.u16());
    return Reply::ok();
}

Reply setObjectPropRating(CameraState& state, const Request& request) {
    std::vector<uint32_t> handles;
    try {
        ByteReader reader(request.dataOut);
        handles = reader.u32Array();
    } catch (const DecodeError&) {
        return Reply::error(rc::InvalidParameter);
    }
    // A separate pass over all handles comes first, so one unknown handle refuses the request with
    // no object rated.
    for (const uint32_t handle : handles)
        if (!state.objects.contains(handle)) return Reply::error(rc::InvalidObjectHandle);
    for (const uint32_t handle : handles) setRating(state.objects.at(handle), static_cast<uint16_t>(request.param(0)));
    return Reply::ok();
}

Reply formatStore(CameraState& state, const Request& request) {
    const uint32_t storage = request.param(0);
    if (std::none_of(state.storages.begin(), state.storages.end(),
                     [storage](const StorageInfo& s) { return s.id == storage; }))
        return Reply::error(rc::InvalidStorageID);
    // Only the objects on this storage go; the storage itself stays listed, and formatting an
    // empty one succeeds.
    std::erase_if(state.objects, [storage](const auto& entry) { return entry.second.storageId == storage; });
    return Reply::ok();
}

} // namespace

void registerMediaChangeOperations(Camera& camera, bool vendorRating) {
    camera.registerOperation({vop::SetObjectPropValue, true, true, setObjectPropValue});
    camera.registerOperation({vop::KASetDateTime, true, true, [](CameraState& state, const Request& request) {
                                  state.vendorData[vop::KASetDateTime] = request.dataOut;
                                  return Reply::ok();
                              }});
    camera.registerOperation({op::FormatStore, false, true, formatStore});
    if (vendorRating) camera.registerOperation({vop::KASetObjectPropRating, true, true, setObjectPropRating});
}

} // namespace simcam
