/*
 * Receives device events through COM and passes two kinds on to a replaceable handler as PTP
 * events. OnEvent holds the handler lock shared while the handler runs and setHandler takes it
 * exclusively, so a replacement waits for running calls. The object's lifetime follows its
 * reference count alone.
 */
#include "PortableDeviceEventCallback.h"

#include "LibkavroGlue.h"
#include "foundation/IPPTCodeNames.h"

#include <array>
#include <cstddef>

using libkavro::codeValue;
using libkavro::IPPTEventCode;

namespace {

// The MTP vendor event the camera raises when one of its properties changed: Data1 of its GUID.
constexpr DWORD VendorPropertyChanged = 0xC00A0000;

// The interfaces the sink answers to, as a table: each with the offset of its pointer in the object.
struct InterfaceEntry {
    const IID* iid;
    std::ptrdiff_t offset;
};
constexpr std::array<InterfaceEntry, 1> Interfaces{{{&IID_IPortableDeviceEventCallback, 0}}};

} // namespace

HRESULT PortableDeviceEventCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (const auto& entry : Interfaces) {
        if (iid == IID_IUnknown || iid == *entry.iid) {
            *object = reinterpret_cast<std::byte*>(static_cast<IPortableDeviceEventCallback*>(this)) + entry.offset;
            // The pointer handed out carries its own reference, which the caller gives back with
            // Release.
            AddRef();
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

ULONG PortableDeviceEventCallback::AddRef() { return ++_references; }

ULONG PortableDeviceEventCallback::Release() {
    // The decremented value is kept in a local, because the member is gone after the delete.
    const ULONG left = --_references;
    if (left == 0) delete this;
    return left;
}

void PortableDeviceEventCallback::setHandler(Handler handler) {
    // Declared before the lock and so destroyed after it is released: whatever the old handler
    // captured is torn down without the mutex held.
    Handler old;
    std::unique_lock lock(_handlerMutex);
    old = std::exchange(_handler, std::move(handler));
}

HRESULT PortableDeviceEventCallback::OnEvent(IPortableDeviceValues* eventParameters) {
    if (eventParameters == nullptr) {
        logger->info("null eventsParameters");
        return E_POINTER;
    }
    GUID event;
    // An event whose id cannot be read is passed over and still reported as handled.
    if (FAILED(eventParameters->GetGuidValue(WPD_EVENT_PARAMETER_EVENT_ID, &event))) return S_OK;
    std::shared_lock lock(_handlerMutex);
    if (event == WPD_EVENT_OBJECT_TRANSFER_REQUESTED) {
        if (_handler) _handler(libkavro::USBPTPEvent{codeValue(IPPTEventCode::RequestObjectTransfer), 0, 0, 0, 0, 0});
    } else if (event.Data1 == VendorPropertyChanged) {
        IPortableDevicePropVariantCollection* params = nullptr;
        // Stays false when the parameters are missing or the first is not a VT_UI4; the event is
        // then still sent, with flag 0 and property 0.
        bool read = false;
        uint32_t property = 0;
        if (SUCCEEDED(eventParameters->GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_EVENT_PARAMS,
                                                                                    &params))) {
            PROPVARIANT first;
            // Initialised up front so that PropVariantClear below is valid even when GetAt fails.
            PropVariantInit(&first);
            if (SUCCEEDED(params->GetAt(0, &first)) && first.vt == VT_UI4) {
                property = first.ulVal;
                read = true;
            }
            PropVariantClear(&first);
            params->Release();
        }
        if (_handler)
            _handler(libkavro::USBPTPEvent{codeValue(IPPTEventCode::DevicePropChanged), 0, static_cast<uint8_t>(read),
                                           property, 0, 0});
    }
    return S_OK;
}
