#pragma once

// What the WPD device code shares: its failure value, COM references and command set-up. Used by lib/ only.

#include "foundation/IPPTCodeNames.h"
#include "platform/PortableDeviceApi.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <cstdint>
#include <span>
#include <utility>

namespace wpd {

// The value every failure of the exchange returns.
inline libkavro::USBPTPResponse failure() {
    libkavro::USBPTPResponse response;
    response.code = libkavro::ResultCode::UNKNOWN_ERROR;
    response.responseCode = libkavro::codeValue(libkavro::IPPTResponseCode::GeneralError);
    return response;
}

// HRESULTs are logged as the platform writes them: unsigned hexadecimal.
inline uint32_t hex(HRESULT result) { return static_cast<uint32_t>(result); }

// Holds one reference of a COM object.
template <typename Interface>
class Held {
public:
    Held() = default;
    explicit Held(Interface* adopted) : _pointer(adopted) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }
    void reset() {
        if (_pointer) _pointer->Release();
        _pointer = nullptr;
    }
    Interface* get() const { return _pointer; }
    Interface* operator->() const { return _pointer; }
    explicit operator bool() const { return _pointer != nullptr; }
    Interface** put() {
        reset();
        return &_pointer;
    }

private:
    Interface* _pointer = nullptr;
};

// Holds one block of task memory and its size; frees it when it ends.
class TaskBlock {
public:
    TaskBlock() = default;
    TaskBlock(BYTE* adopted, DWORD size) : _block(adopted), _size(adopted != nullptr ? size : 0) {}
    TaskBlock(const TaskBlock&) = delete;
    TaskBlock& operator=(const TaskBlock&) = delete;
    TaskBlock& operator=(TaskBlock&& other) noexcept {
        std::swap(_block, other._block);
        std::swap(_size, other._size);
        return *this;
    }
    ~TaskBlock() { CoTaskMemFree(_block); }
    explicit operator bool() const { return _block != nullptr; }
    DWORD size() const { return _size; }
    std::span<const uint8_t> bytes() const { return {_block, _size}; }

private:
    BYTE* _block = nullptr;
    DWORD _size = 0;
};

template <typename Interface>
HRESULT create(REFCLSID clsid, REFIID iid, Held<Interface>& made) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<LPVOID*>(made.put()));
}

// Names the command in `values` by its key.
inline HRESULT setCommand(IPortableDeviceValues& values, REFPROPERTYKEY command) {
    const HRESULT category = values.SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, command.fmtid);
    if (FAILED(category)) return category;
    return values.SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, command.pid);
}

} // namespace wpd
