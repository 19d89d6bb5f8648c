/*
 * Supplies the pieces that operation handlers work with: data sources for replies, lookups on the
 * camera state and the table of handlers. A DataIn holds a size and a function that produces bytes
 * on demand, and that function owns or computes what it needs after the handler has returned.
 */
#include "simcam/Operations.h"

#include <algorithm>
#include <memory>

#include "simcam/SeededBytes.h"

namespace simcam {

DataIn DataIn::bytes(std::vector<uint8_t> data) {
    // Copies of the std::function share this one buffer instead of duplicating it.
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    return DataIn{shared->size(), [shared](uint64_t offset, std::span<uint8_t> out) {
                      std::copy_n(shared->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
                  }};
}

DataIn DataIn::seeded(uint64_t seed, uint64_t firstByte, uint64_t size) {
    return DataIn{size, [seed, firstByte](uint64_t offset, std::span<uint8_t> out) {
                      fillSeeded(seed, firstByte + offset, out);
                  }};
}

DataIn DataIn::object(const ObjectEntry& object, uint64_t firstByte, uint64_t size) {
    // Works on a copy, so the reply stays valid if the object is changed or deleted meanwhile.
    auto shared = std::make_shared<const ObjectEntry>(object);
    return DataIn{
        size, [shared, firstByte](uint64_t offset, std::span<uint8_t> out) { shared->fill(firstByte + offset, out); }};
}

const ObjectEntry* CameraState::findObject(uint32_t handle) const {
    // With nothing announced, the special handle is looked up like an ordinary one.
    if (handle == TransferObjectHandle && !announced.empty()) handle = announced.front();
    const auto found = objects.find(handle);
    return found == objects.end() ? nullptr : &found->second;
}

void CameraState::queueEvent(uint16_t code, std::vector<uint32_t> params) {
    pendingEvents.push_back(Container::event(code, 0, params));
}

std::vector<uint8_t> CameraState::deviceInfoDataset() const {
    // Fills a copy, so the scripted lists stay empty and later changes to operations or properties
    // show up in the next dataset.
    DeviceInfo info = deviceInfo;
    if (info.operationsSupported.empty() && operations) info.operationsSupported = operations->codes();
    if (info.devicePropertiesSupported.empty()) {
        for (const auto& [code, desc] : properties) info.devicePropertiesSupported.push_back(code);
    }
    return info.encode();
}

void OperationTable::add(OperationSpec spec) {
    const uint16_t code = spec.code;
    _specs.insert_or_assign(code, std::move(spec));
}

void OperationTable::remove(uint16_t code) { _specs.erase(code); }

const OperationSpec* OperationTable::find(uint16_t code) const {
    const auto found = _specs.find(code);
    return found == _specs.end() ? nullptr : &found->second;
}

std::vector<uint16_t> OperationTable::codes() const {
    std::vector<uint16_t> codes;
    for (const auto& [code, spec] : _specs) codes.push_back(code);
    return codes;
}

} // namespace simcam
