#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

// The COM library as far as the shell uses it: per-thread initialisation, GUIDs and IUnknown, object creation by class
// id, and the task allocator.
//
// - The first CoInitializeEx of a thread returns S_OK, each further one with the same model S_FALSE, one with the
//   other model RPC_E_CHANGED_MODE (and does not count). Each successful call is matched by one CoUninitialize.
// - While any thread is in the multithreaded apartment, threads that never initialised COM belong to it too, as on
//   the platform; CoCreateInstance on a thread in no apartment fails with CO_E_NOTINITIALIZED.
// - CoCreateInstance knows the Portable Devices classes (platform/PortableDeviceApi.h); any other class id is
//   REGDB_E_CLASSNOTREG. Objects count their references; Release of the last one deletes the object.
// - Task memory (CoTaskMemAlloc, and whatever a COM call hands out to be freed with CoTaskMemFree) counts its
//   holders: the stand-in passes a large buffer from one holder to the next without copying its bytes, and the
//   block goes when the last holder frees it. A holder must not write into a buffer it got from a COM call.

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
// The calling thread's COM apartment model, or none (-1) before it joined one; for tests.
int currentComApartmentForTesting();

using ULONG = std::uint32_t;
using ULONGLONG = std::uint64_t;
using SIZE_T = std::size_t;
using PVOID = void*;

struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    BYTE Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i]) return false;
        }
        return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
    }
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// The base of every COM interface. Objects are deleted by their last Release, never through this type.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = {0x6B617600, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);

LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID block);
// The task memory blocks that still have a holder; for tests.
size_t taskMemoryBlocksForTesting();

enum HEAP_INFORMATION_CLASS {
    HeapCompatibilityInformation = 0,
    HeapEnableTerminationOnCorruption = 1,
};
// The process heap's handle; its information is only recorded.
HANDLE GetProcessHeap();
BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS information, PVOID value, SIZE_T length);
