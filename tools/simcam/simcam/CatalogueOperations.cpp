#include "simcam/CatalogueOperations.h"

#include <iterator>
#include <utility>

namespace simcam {

namespace {

constexpr uint16_t ObjectSize = 0xDC04;
constexpr uint16_t ObjectFileName = 0xDC07;
constexpr uint16_t DateCreated = 0xDC08;
constexpr uint16_t Width = 0xDC87;
constexpr uint16_t Height = 0xDC88;
constexpr uint32_t DefaultPage = 50;

bool isVendorHandle(uint32_t handle) {
    const uint32_t storage = handle >> 28;
    return storage == 0x4 || storage == 0x8 || storage == 0xC;
}

Reply pagedList(const CameraState& state, const Request& request, const CatalogueScript* script) {
    const uint32_t first = request.param(0);
    const uint32_t count = request.param(1) == 0 ? DefaultPage : request.param(1);
    auto object = first == 0 ? state.objects.begin() : state.objects.lower_bound(first);
    std::vector<const ObjectEntry*> page;
    for (; object != state.objects.end() && page.size() < count; ++object) {
        if (isVendorHandle(object->first)) page.push_back(&object->second);
    }
    while (object != state.objects.end() && !isVendorHandle(object->first)) ++object;
    const uint32_t next = object == state.objects.end() ? 0 : object->first;
    uint32_t remaining = 0;
    for (auto rest = object; rest != state.objects.end(); ++rest) remaining += isVendorHandle(rest->first) ? 1 : 0;
    std::vector<uint32_t> params{next, remaining};
    if (script && script->repeatNextHandle) params[0] = *script->repeatNextHandle;
    if (script && script->params) params = *script->params;
    return Reply::withData(DataIn::bytes(objectPropertyList(page)), std::move(params));
}

} // namespace

std::vector<ObjectProperty> objectProperties(const ObjectEntry& object) {
    std::vector<ObjectProperty> properties;
    if (!object.filename.empty())
        properties.push_back(ObjectProperty::of(ObjectFileName, PtpValue::text(object.filename)));
    if (!object.captureDate.empty())
        properties.push_back(ObjectProperty::of(DateCreated, PtpValue::text(object.captureDate)));
    properties.push_back(ObjectProperty::of(ObjectSize, PtpValue{dt::UINT64, object.size}));
    if (object.imageWidth != 0) properties.push_back(ObjectProperty::of(Width, PtpValue::u32(object.imageWidth)));
    if (object.imageHeight != 0) properties.push_back(ObjectProperty::of(Height, PtpValue::u32(object.imageHeight)));
    properties.insert(properties.end(), object.properties.begin(), object.properties.end());
    return properties;
}

std::vector<uint8_t> encodeObjectPropertyList(const std::vector<ListedProperty>& elements) {
    ByteWriter list;
    list.u32(static_cast<uint32_t>(elements.size()));
    for (const auto& [handle, property] : elements)
        list.u32(handle).u16(property.code).u16(property.dataType).bytes(property.value);
    return list.take();
}

std::vector<uint8_t> objectPropertyList(const std::vector<const ObjectEntry*>& objects) {
    std::vector<ListedProperty> elements;
    for (const ObjectEntry* object : objects) {
        for (const ObjectProperty& property : objectProperties(*object)) elements.push_back({object->handle, property});
    }
    return encodeObjectPropertyList(elements);
}

void registerCatalogueOperations(Camera& camera, std::shared_ptr<const CatalogueScript> script) {
    camera.registerOperation(
        {vop::KAGetObjectPropList, false, true,
         [script](CameraState& state, const Request& request) { return pagedList(state, request, script.get()); }});
    camera.registerOperation({vop::GetObjectPropList, false, true, [](CameraState& state, const Request& request) {
                                  const auto object = state.objects.find(request.param(0));
                                  if (object == state.objects.end()) return Reply::error(rc::InvalidObjectHandle);
                                  return Reply::withData(DataIn::bytes(objectPropertyList({&object->second})));
                              }});
}

} // namespace simcam
