/*
 * Keeps the simulated camera's looks in one `LookStore` that the four handlers share with the
 * test. An upload is decoded into a map by handle, checked as a whole and only then merged into
 * the store; the listing flattens the store back into one property list. Deleting and activating a
 * look also keep the two active-look properties in step with the store, where 0 stands for no
 * active look.
 */
#include "simcam/LookOperations.h"

#include "simbus/Bytes.h"

#include <utility>

namespace simcam {

namespace {

PropertyDesc handleProperty(uint16_t code) {
    PropertyDesc property;
    property.code = code;
    property.writable = false;
    property.factoryDefault = PtpValue::u32(0);
    property.current = PtpValue::u32(0);
    return property;
}

void setActive(CameraState& state, uint16_t code, uint32_t handle) {
    // The event is queued even when the handle is already the active one, so activating the same
    // look twice reports two changes.
    state.properties[code].current = PtpValue::u32(handle);
    state.queueEvent(ev::DevicePropChanged, {code});
}

// The upload's list by handle, in list order; empty when it does not decode.
std::optional<std::map<uint32_t, std::vector<ObjectProperty>>> decodeUpload(const std::vector<uint8_t>& bytes) {
    // The list is a count followed by that many elements of handle, property code, type and value.
    // Elements are grouped by handle, so four elements with the same handle give one look of four
    // properties, kept in the order they arrived. A read past the end throws and ends in the empty
    // result.
    try {
        ByteReader reader(bytes);
        const uint32_t count = reader.u32();
        std::map<uint32_t, std::vector<ObjectProperty>> looks;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t handle = reader.u32();
            const uint16_t code = reader.u16();
            const uint16_t type = reader.u16();
            looks[handle].push_back(ObjectProperty::of(code, PtpValue::decode(type, reader)));
        }
        // Bytes left after the counted elements mean the count and the content disagree, so the
        // whole list is refused.
        if (reader.remaining() != 0) return std::nullopt;
        return looks;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

} // namespace

std::vector<ObjectProperty> lookProperties(uint32_t number, const std::string& name, const std::vector<uint8_t>& icon,
                                           const std::vector<uint8_t>& table) {
    const auto array = [](const std::vector<uint8_t>& bytes) {
        // Each byte is widened to its own 64-bit element, the form in which the array value takes
        // its items.
        return PtpValue::array(dt::UINT8, std::vector<uint64_t>(bytes.begin(), bytes.end()));
    };
    return {ObjectProperty::of(lookprop::Number, PtpValue::u32(number)),
            ObjectProperty::of(lookprop::Name, PtpValue::text(name)), ObjectProperty::of(lookprop::Icon, array(icon)),
            ObjectProperty::of(lookprop::Table, array(table))};
}

std::vector<uint8_t> encodeLookList(const LookStore& store) {
    std::vector<ListedProperty> elements;
    // Each property becomes an element of its own that repeats the look's handle: two looks of
    // four properties give eight elements.
    for (const auto& [handle, properties] : store.looks) {
        for (const auto& property : properties) elements.push_back({handle, property});
    }
    return encodeObjectPropertyList(elements);
}

std::shared_ptr<LookStore> registerLookOperations(Camera& camera) {
    auto store = std::make_shared<LookStore>();
    camera.addProperty(handleProperty(prop::ActivePhotoLook));
    camera.addProperty(handleProperty(prop::ActiveVideoLook));
    camera.registerOperation({vop::KAGetLookList, false, true, [store](CameraState&, const Request& request) {
                                  if (request.param(0) != 0xFFFF || request.param(1) != 0xFFFFFFFF)
                                      return Reply::error(rc::InvalidParameter);
                                  // A `rawList` goes out exactly as stored, without being decoded
                                  // or compared with the looks, so a test can answer a malformed
                                  // listing.
                                  return Reply::withData(
                                      DataIn::bytes(store->rawList.value_or(encodeLookList(*store))));
                              }});
    camera.registerOperation({vop::KAUploadLook, true, true, [store](CameraState&, const Request& request) {
                                  // Recorded before the checks, since each refusal below returns
                                  // early and would leave the upload out of the record.
                                  store->uploads.push_back(request.dataOut);
                                  auto looks = decodeUpload(request.dataOut);
                                  if (!looks || looks->empty()) return Reply::error(rc::InvalidParameter);
                                  // Counts the stored and the uploaded looks together: with a
                                  // capacity of 3 and 2 stored, an upload of one passes and an
                                  // upload of two is refused. This comes before the duplicate
                                  // check, so a full store answers StoreFull even for a handle it
                                  // already holds.
                                  if (store->capacity && store->looks.size() + looks->size() > *store->capacity)
                                      return Reply::error(rc::StoreFull);
                                  // All handles are checked before the merge, so a refused upload
                                  // adds none of its looks. `merge` alone would silently leave out
                                  // a look whose handle is taken.
                                  for (auto& [handle, properties] : *looks) {
                                      if (store->looks.count(handle)) return Reply::error(rc::InvalidObjectHandle);
                                  }
                                  store->looks.merge(*looks);
                                  return Reply::ok();
                              }});
    camera.registerOperation({vop::KADeleteLook, false, true, [store](CameraState& state, const Request& request) {
                                  const uint32_t handle = request.param(0);
                                  if (!store->looks.erase(handle)) return Reply::error(rc::InvalidObjectHandle);
                                  // One look can be active for photo and video at once, so both
                                  // properties are checked; each that names the deleted look
                                  // returns to 0 with its own event.
                                  for (const uint16_t code : {prop::ActivePhotoLook, prop::ActiveVideoLook}) {
                                      if (state.properties[code].current == PtpValue::u32(handle))
                                          setActive(state, code, 0);
                                  }
                                  return Reply::ok();
                              }});
    camera.registerOperation({vop::KASetActiveLook, false, true, [store](CameraState& state, const Request& request) {
                                  const uint32_t handle = request.param(0);
                                  // The handle is checked first, so an unknown handle with a bad
                                  // second parameter answers InvalidObjectHandle.
                                  if (!store->looks.count(handle)) return Reply::error(rc::InvalidObjectHandle);
                                  if (request.param(1) == 16) {
                                      setActive(state, prop::ActivePhotoLook, handle);
                                  } else if (request.param(1) == 32) {
                                      setActive(state, prop::ActiveVideoLook, handle);
                                  } else {
                                      return Reply::error(rc::InvalidParameter);
                                  }
                                  return Reply::ok();
                              }});
    return store;
}

} // namespace simcam
