/*
 * Encodes objects as property lists and serves them a page at a time or singly. The paged handler
 * walks the ordered object map, collects pointers to one page of entries, encodes them and keeps a
 * cursor that the next page may reuse for its count. The script can change where a page starts and
 * which parameters go with it. Registration optionally wraps the GetObjectHandles handler already
 * on the camera, so that one has to be registered earlier.
 */
#include "simcam/CatalogueOperations.h"

#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace simcam {

namespace {

constexpr uint16_t ObjectSize = 0xDC04;
constexpr uint16_t ObjectFileName = 0xDC07;
constexpr uint16_t DateCreated = 0xDC08;
constexpr uint16_t Width = 0xDC87;
constexpr uint16_t Height = 0xDC88;
constexpr uint32_t DefaultPage = 50;

// The top four bits name the storage: 0x80000010 gives 8 and is listed, 0x10000010 gives 1 and is
// passed over.
bool isVendorHandle(uint32_t handle) {
    const uint32_t storage = handle >> 28;
    return storage == 0x4 || storage == 0x8 || storage == 0xC;
}

// Made-up handles: storage 0xC, object ids past any a test gives, JPG.
constexpr uint32_t MadeUpHandles = 0xCF000002;

// What the paged list learnt on its last page: the next handle it named and the objects from it on. A listing asks
// for that handle next; when nothing touched the camera in between, the count follows from the page alone, and the
// rest of the catalogue is not walked on every page.
struct ListingCursor {
    uint64_t version = 0;
    uint32_t next = 0;
    uint32_t remaining = 0;
    unsigned pages = 0; // answered, for `freshNextPages`
};

Reply pagedList(const CameraState& state, const Request& request, const CatalogueScript* script,
                std::optional<ListingCursor>& cursor) {
    const uint32_t first = request.param(0);
    const uint32_t count = request.param(1) == 0 ? DefaultPage : request.param(1);
    const bool fresh = script && script->freshNextPages;
    // Made-up handles lie beyond the real objects, so looking one up would give an empty page;
    // starting over keeps the endless list supplied with data.
    const bool fromStart = first == 0 || (script && script->listFromStart) || (fresh && first >= MadeUpHandles);
    // The asked handle need not exist any more: the page begins at the next higher one still
    // present.
    auto object = fromStart ? state.objects.begin() : state.objects.lower_bound(first);
    std::vector<const ObjectEntry*> page;
    for (; object != state.objects.end() && page.size() < count; ++object) {
        if (isVendorHandle(object->first)) page.push_back(&object->second);
    }
    while (object != state.objects.end() && !isVendorHandle(object->first)) ++object;
    // The walk has already skipped entries that are not listed, so this is either a handle the
    // next page really starts with or 0 for the end.
    const uint32_t next = object == state.objects.end() ? 0 : object->first;
    uint32_t remaining = 0;
    // The stored count holds only if the version moved by exactly one since the last page and the
    // host asks for the handle named there. With 120 objects and pages of 50, the first page
    // counts 70 left by walking, the second takes 70 - 50 = 20 and the third 20 - 20 = 0. A first
    // handle of 0 means a new listing, so it never matches the 0 that marks the end.
    if (cursor && cursor->version + 1 == state.version && first != 0 && first == cursor->next) {
        remaining = cursor->remaining - static_cast<uint32_t>(page.size());
    } else {
        for (auto rest = object; rest != state.objects.end(); ++rest) remaining += isVendorHandle(rest->first) ? 1 : 0;
    }
    // Counts pages since registration; a new listing does not reset it.
    const unsigned pages = (cursor ? cursor->pages : 0) + 1;
    // Saved before the script's overrides, so the cursor keeps the real next handle and count.
    cursor = ListingCursor{state.version, next, remaining, pages};
    std::vector<uint32_t> params{next, remaining};
    // With freshNextPages at 2, the first page names 0xCF000012, the second 0xCF000022 and the
    // third 0.
    if (fresh) params[0] = pages <= *script->freshNextPages ? MadeUpHandles + (pages << 4) : 0;
    if (script && script->remaining) params[1] = *script->remaining;
    if (script && script->repeatNextHandle) params[0] = *script->repeatNextHandle;
    // Applied last, so it replaces the parameters set by the overrides above.
    if (script && script->params) params = *script->params;
    return Reply::withData(DataIn::bytes(objectPropertyList(page)), std::move(params));
}

} // namespace

// Values are written as they are, so each must already be encoded for its data type.
std::vector<uint8_t> encodeObjectPropertyList(const std::vector<ListedProperty>& elements) {
    ByteWriter list;
    list.u32(static_cast<uint32_t>(elements.size()));
    for (const auto& [handle, property] : elements)
        list.u32(handle).u16(property.code).u16(property.dataType).bytes(property.value);
    return list.take();
}

std::vector<uint8_t> objectPropertyList(const std::vector<const ObjectEntry*>& objects) {
    // Written straight into the list: a listing of thousands of objects asks for hundreds of pages, and the camera
    // must not cost more than the host that reads them.
    ByteWriter list;
    // Properties that are not set are left out, so the count is known only after the loop. These
    // four bytes reserve its place, and an empty page is just a zero count.
    list.u32(0); // the count, set at the end
    uint32_t count = 0;
    for (const ObjectEntry* object : objects) {
        // Writes the element's head and returns the writer; the caller must append the value at
        // once, or the list loses its layout.
        const auto add = [&](uint16_t code, uint16_t dataType) -> ByteWriter& {
            ++count;
            return list.u32(object->handle).u16(code).u16(dataType);
        };
        if (!object->filename.empty()) add(ObjectFileName, dt::STR).string(object->filename);
        if (!object->captureDate.empty()) add(DateCreated, dt::STR).string(object->captureDate);
        add(ObjectSize, dt::UINT64).u64(object->size);
        if (object->imageWidth != 0) add(Width, dt::UINT32).u32(object->imageWidth);
        if (object->imageHeight != 0) add(Height, dt::UINT32).u32(object->imageHeight);
        for (const ObjectProperty& property : object->properties)
            add(property.code, property.dataType).bytes(property.value);
    }
    std::vector<uint8_t> bytes = list.take();
    storeLE32(bytes.data(), count);
    return bytes;
}

void registerCatalogueOperations(Camera& camera, std::shared_ptr<const CatalogueScript> script) {
    if (script && script->extraHandles != 0) {
        OperationHandler standard;
        // The current handler is copied out before the wrapper registers under the same code,
        // since the wrapper calls it for the real handles.
        camera.update([&standard](CameraState& state) {
            if (const auto* spec = state.operations->find(op::GetObjectHandles)) standard = spec->handler;
        });
        camera.registerOperation({op::GetObjectHandles, false, true,
                                  [standard, extra = script->extraHandles](CameraState& state, const Request& request) {
                                      Reply reply = standard(state, request);
                                      // A reply without data, such as an error, passes through
                                      // unchanged.
                                      if (!reply.data) return reply;
                                      std::vector<uint8_t> own(reply.data->size);
                                      reply.data->fill(0, own);
                                      ByteWriter list;
                                      if (own.size() < 4) return reply;
                                      // The count is little-endian: 02 01 00 00 reads as 258, and
                                      // three extra handles make it 261. The top byte is widened
                                      // before the shift so that it cannot run into the sign bit
                                      // of an int.
                                      const uint32_t count =
                                          own[0] | own[1] << 8 | own[2] << 16 | static_cast<uint32_t>(own[3]) << 24;
                                      list.u32(count + extra).bytes(std::span<const uint8_t>(own).subspan(4));
                                      for (uint32_t i = 0; i < extra; ++i) list.u32(MadeUpHandles + (i << 4));
                                      reply.data = DataIn::bytes(list.take());
                                      return reply;
                                  }});
    }
    // The cursor sits behind a shared pointer so that copies of the handler go on using the same
    // one.
    camera.registerOperation({vop::KAGetObjectPropList, false, true,
                              [script, cursor = std::make_shared<std::optional<ListingCursor>>()](
                                  CameraState& state, const Request& request) {
                                  return pagedList(state, request, script.get(),
                                                   *cursor); // the cursor is guarded by the camera's lock
                              }});
    camera.registerOperation({vop::GetObjectPropList, false, true, [](CameraState& state, const Request& request) {
                                  // Looks up any handle, including those the paged list leaves
                                  // out.
                                  const auto object = state.objects.find(request.param(0));
                                  if (object == state.objects.end()) return Reply::error(rc::InvalidObjectHandle);
                                  return Reply::withData(DataIn::bytes(objectPropertyList({&object->second})));
                              }});
}

} // namespace simcam
