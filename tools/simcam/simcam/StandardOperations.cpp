/*
 * Answers the standard PTP requests out of the CameraState. Each handler checks its request
 * parameters in turn, returns an error Reply at the first one that fails, and only then reads or
 * changes the state. Datasets go back as DataIn in the Reply, small results as response
 * parameters, and changes a host should hear of are queued on the state as events. The handlers
 * are plain functions that keep nothing between calls, and addStandardOperations enters them into
 * the table under their operation codes.
 */
#include <algorithm>

#include "simcam/Operations.h"

namespace simcam {

namespace {

constexpr uint32_t AllStorages = 0xFFFFFFFF;
// The same number as AllStorages, but compared with an object handle, in deleteObject. As a parent
// in selectObjects the number means something else again: the root.
constexpr uint32_t AllObjects = 0xFFFFFFFF;

std::vector<uint8_t> u32ArrayDataset(const std::vector<uint32_t>& values) {
    ByteWriter writer;
    writer.u32Array(values);
    return writer.take();
}

bool hasStorage(const CameraState& state, uint32_t id) {
    return std::any_of(state.storages.begin(), state.storages.end(), [id](const StorageInfo& s) { return s.id == id; });
}

// GetNumObjects and GetObjectHandles select by storage (all: 0xFFFFFFFF), format (any: 0) and parent
// (any: 0; the root: 0xFFFFFFFF).
std::vector<uint32_t> selectObjects(const CameraState& state, const Request& request) {
    const uint32_t storage = request.param(0);
    const auto format = static_cast<uint16_t>(request.param(1));
    const uint32_t parent = request.param(2);
    std::vector<uint32_t> handles;
    for (const auto& [handle, object] : state.objects) {
        // The tests are independent, so an object must pass all three. Storage 0xFFFFFFFF, format
        // 0 and parent 0 each switch their own test off.
        if (storage != AllStorages && object.storageId != storage) continue;
        if (format != 0 && object.format != format) continue;
        // Objects at the root are stored with parent 0, but a requested 0 already means any
        // parent, so the root is asked for as 0xFFFFFFFF and turned into 0 here. Parent 0xFFFFFFFF
        // keeps an object whose parent is 0 and drops one whose parent is 7; parent 7 does the
        // reverse.
        if (parent != 0 && object.parent != (parent == 0xFFFFFFFF ? 0 : parent)) continue;
        handles.push_back(handle);
    }
    return handles;
}

// The result is the error to send, or nothing when the storage is acceptable. Callers run it
// before selectObjects, which would answer an unknown storage with an empty selection instead of
// an error.
std::optional<uint16_t> checkStorageParam(const CameraState& state, uint32_t storage) {
    if (storage != AllStorages && !hasStorage(state, storage)) return rc::InvalidStorageID;
    return std::nullopt;
}

Reply openSession(CameraState& state, const Request& request) {
    // Session 0 is refused before the open session is looked at, so it gives InvalidParameter even
    // while another session is open.
    if (request.param(0) == 0) return Reply::error(rc::InvalidParameter);
    // The refusal carries the id of the session that is already open, which stays as it was.
    if (state.sessionId) return Reply::error(rc::SessionAlreadyOpen, {*state.sessionId});
    state.sessionId = request.param(0);
    return Reply::ok();
}

Reply closeSession(CameraState& state, const Request&) {
    state.sessionId.reset();
    return Reply::ok();
}

Reply getStorageIds(CameraState& state, const Request&) {
    std::vector<uint32_t> ids;
    for (const auto& storage : state.storages) ids.push_back(storage.id);
    return Reply::withData(DataIn::bytes(u32ArrayDataset(ids)));
}

Reply getStorageInfo(CameraState& state, const Request& request) {
    for (const auto& storage : state.storages) {
        if (storage.id == request.param(0)) return Reply::withData(DataIn::bytes(storage.encode()));
    }
    return Reply::error(rc::InvalidStorageID);
}

Reply getNumObjects(CameraState& state, const Request& request) {
    if (auto error = checkStorageParam(state, request.param(0))) return Reply::error(*error);
    return Reply::ok({static_cast<uint32_t>(selectObjects(state, request).size())});
}

Reply getObjectHandles(CameraState& state, const Request& request) {
    if (auto error = checkStorageParam(state, request.param(0))) return Reply::error(*error);
    return Reply::withData(DataIn::bytes(u32ArrayDataset(selectObjects(state, request))));
}

Reply getObjectInfo(CameraState& state, const Request& request) {
    const ObjectEntry* object = state.findObject(request.param(0));
    if (!object) return Reply::error(rc::InvalidObjectHandle);
    return Reply::withData(DataIn::bytes(object->encode()));
}

Reply getObject(CameraState& state, const Request& request) {
    const ObjectEntry* object = state.findObject(request.param(0));
    if (!object) return Reply::error(rc::InvalidObjectHandle);
    return Reply::withData(DataIn::object(*object, 0, object->size));
}

// GetPartialObject(handle, offset, max bytes): the bytes that exist from offset on, at most max bytes;
// the response parameter says how many were sent.
Reply getPartialObject(CameraState& state, const Request& request) {
    const ObjectEntry* object = state.findObject(request.param(0));
    if (!object) return Reply::error(rc::InvalidObjectHandle);
    const uint64_t offset = request.param(1);
    const uint64_t size = object->size;
    // An offset equal to the size passes and gives zero bytes with an OK response. This test must
    // come before the subtraction below, which is unsigned and would wrap for a larger offset.
    if (offset > size) return Reply::error(rc::InvalidParameter);
    // For an object of 1000 bytes, offset 900 and a maximum of 200 give min(200, 100) = 100 bytes,
    // and 100 is also the response parameter.
    const uint64_t count = std::min<uint64_t>(request.param(2), size - offset);
    return Reply::withData(DataIn::object(*object, offset, count), {static_cast<uint32_t>(count)});
}

// Each object deleted raises ObjectRemoved, as cameras do.
Reply deleteObject(CameraState& state, const Request& request) {
    const uint32_t handle = request.param(0);
    if (handle == AllObjects) {
        // The events take their handles from the map, so they are queued before it is cleared.
        // With no objects the request still succeeds and raises nothing.
        for (const auto& entry : state.objects) state.queueEvent(ev::ObjectRemoved, {entry.first});
        state.objects.clear();
        return Reply::ok();
    }
    // erase returns how many entries it removed. Zero means the handle was unknown, and the
    // request then ends before an event is queued.
    if (state.objects.erase(handle) == 0) return Reply::error(rc::InvalidObjectHandle);
    state.queueEvent(ev::ObjectRemoved, {handle});
    return Reply::ok();
}

Reply getDevicePropDesc(CameraState& state, const Request& request) {
    const auto found = state.properties.find(static_cast<uint16_t>(request.param(0)));
    if (found == state.properties.end()) return Reply::error(rc::DevicePropNotSupported);
    return Reply::withData(DataIn::bytes(found->second.encode()));
}

Reply getDevicePropValue(CameraState& state, const Request& request) {
    const auto found = state.properties.find(static_cast<uint16_t>(request.param(0)));
    if (found == state.properties.end()) return Reply::error(rc::DevicePropNotSupported);
    return Reply::withData(DataIn::bytes(found->second.current.encode()));
}

// The value must be exactly one value of the property's type and allowed by its form. A change raises
// DevicePropChanged, as cameras do.
Reply setDevicePropValue(CameraState& state, const Request& request) {
    const auto code = static_cast<uint16_t>(request.param(0));
    const auto found = state.properties.find(code);
    if (found == state.properties.end()) return Reply::error(rc::DevicePropNotSupported);
    PropertyDesc& property = found->second;
    if (!property.writable) return Reply::error(rc::AccessDenied);
    ByteReader reader(request.dataOut);
    PtpValue value;
    // Data that cannot be decoded as the property's type becomes a response code here, so a
    // malformed value from the host does not leave the handler as an exception.
    try {
        value = PtpValue::decode(property.dataType(), reader);
    } catch (const DecodeError&) {
        return Reply::error(rc::InvalidDevicePropValue);
    }
    // Bytes left after decoding mean the host sent more than one value: three bytes for a 16-bit
    // property leave one over and are refused. The property is untouched up to this point.
    if (reader.remaining() != 0 || !property.allows(value)) return Reply::error(rc::InvalidDevicePropValue);
    // Setting the value the property already has succeeds without an event.
    if (!(property.current == value)) {
        property.current = std::move(value);
        state.queueEvent(ev::DevicePropChanged, {code});
    }
    return Reply::ok();
}

} // namespace

// The first flag is true just for SetDevicePropValue, the one handler here that reads
// request.dataOut. The second is false just for GetDeviceInfo and OpenSession, the two a host uses
// before it has a session.
void addStandardOperations(OperationTable& table) {
    table.add({op::GetDeviceInfo, false, false, [](CameraState& state, const Request&) {
                   return Reply::withData(DataIn::bytes(state.deviceInfoDataset()));
               }});
    table.add({op::OpenSession, false, false, openSession});
    table.add({op::CloseSession, false, true, closeSession});
    table.add({op::GetStorageIDs, false, true, getStorageIds});
    table.add({op::GetStorageInfo, false, true, getStorageInfo});
    table.add({op::GetNumObjects, false, true, getNumObjects});
    table.add({op::GetObjectHandles, false, true, getObjectHandles});
    table.add({op::GetObjectInfo, false, true, getObjectInfo});
    table.add({op::GetObject, false, true, getObject});
    table.add({op::DeleteObject, false, true, deleteObject});
    table.add({op::GetDevicePropDesc, false, true, getDevicePropDesc});
    table.add({op::GetDevicePropValue, false, true, getDevicePropValue});
    table.add({op::SetDevicePropValue, true, true, setDevicePropValue});
    table.add({op::GetPartialObject, false, true, getPartialObject});
}

} // namespace simcam
