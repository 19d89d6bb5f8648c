#pragma once

// The stand-in's COM internals: the classes CoCreateInstance makes, task memory that can be handed on without a copy,
// and the reference counting every object shares. Used by the stand-in's sources only.

#include "platform/Com.h"
#include "platform/PtpDataPool.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace winplatform {

HRESULT createPortableDeviceManager(REFIID iid, void** object);
HRESULT createPortableDevice(REFIID iid, void** object);
HRESULT createPortableDeviceValues(REFIID iid, void** object);
HRESULT createPropVariantCollection(REFIID iid, void** object);

// Task memory that holds `bytes` as they are: the first holder's pointer (never null, also for no bytes).
BYTE* adoptIntoTaskMemory(std::vector<uint8_t> bytes);
// The same for a pooled buffer, which goes back to its pool (warm) when the last holder frees the block.
BYTE* adoptIntoTaskMemory(PtpDataPool::Buffer buffer);
// Task memory with a copy of `bytes`; null when there is no memory.
BYTE* copyIntoTaskMemory(const BYTE* bytes, SIZE_T size);
// One more holder of a task memory block: the same pointer.
BYTE* shareTaskMemory(BYTE* block);

// Reference counting and QueryInterface over the interfaces an object answers to; Release of the last reference
// deletes the object. `Interface` is the object's main interface.
template <typename Interface>
class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG AddRef() override { return ++_references; }
    ULONG Release() override {
        const ULONG left = --_references;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

    // Answers IUnknown and each of `iids` with this object.
    HRESULT _answer(REFIID iid, void** object, std::initializer_list<IID> iids) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        bool known = iid == IID_IUnknown;
        for (const auto& own : iids) known = known || iid == own;
        if (!known) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }

private:
    std::atomic<ULONG> _references{1};
};

// Makes an object with one reference and hands it out as `iid`; the caller's pointer is the only reference.
template <typename Object>
HRESULT createComObject(REFIID iid, void** object) {
    auto* made = new Object();
    const HRESULT result = made->QueryInterface(iid, object);
    made->Release();
    return result;
}

// Holds one reference of a COM interface pointer.
template <typename Interface>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(Interface* adopted) : _pointer(adopted) {}
    ComPtr(const ComPtr& other) : _pointer(other._pointer) {
        if (_pointer) _pointer->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : _pointer(std::exchange(other._pointer, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(_pointer, other._pointer);
        return *this;
    }
    ~ComPtr() {
        if (_pointer) _pointer->Release();
    }
    static ComPtr share(Interface* pointer) {
        if (pointer) pointer->AddRef();
        return ComPtr(pointer);
    }
    Interface* get() const { return _pointer; }
    Interface* operator->() const { return _pointer; }
    explicit operator bool() const { return _pointer != nullptr; }
    Interface** put() {
        *this = ComPtr();
        return &_pointer;
    }

private:
    Interface* _pointer = nullptr;
};

} // namespace winplatform
