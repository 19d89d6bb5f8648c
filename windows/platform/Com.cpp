#include "platform/Com.h"

#include "platform/ComObjects.h"
#include "platform/PortableDeviceApi.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct Apartment {
    int model = -1;
    int joins = 0;
};
thread_local Apartment tApartment;
// Threads in the multithreaded apartment now: while there is one, every thread may use COM.
std::atomic<int> gMultithreadedThreads{0};

using Factory = HRESULT (*)(REFIID, void**);
struct ClassEntry {
    CLSID clsid;
    Factory factory;
};
constexpr std::array<ClassEntry, 4> Classes{{
    {CLSID_PortableDeviceManager, winplatform::createPortableDeviceManager},
    {CLSID_PortableDevice, winplatform::createPortableDevice},
    {CLSID_PortableDeviceValues, winplatform::createPortableDeviceValues},
    {CLSID_PortableDevicePropVariantCollection, winplatform::createPropVariantCollection},
}};

// Every task memory block by its address, with the number of holders. A block is either malloc'd memory or adopted
// bytes (a vector, or a pooled buffer that goes back to its pool).
class TaskMemory {
public:
    BYTE* allocate(size_t size) {
        void* block = std::malloc(size ? size : 1);
        if (!block) return nullptr;
        std::lock_guard lock(_mutex);
        _blocks.emplace(block, Entry{Owned{block}, nullptr, 1});
        return static_cast<BYTE*>(block);
    }
    BYTE* adopt(std::shared_ptr<const std::vector<uint8_t>> bytes) {
        if (bytes->empty()) return allocate(0);
        BYTE* block = const_cast<BYTE*>(bytes->data()); // the holder that frees it last lets the bytes go
        std::lock_guard lock(_mutex);
        _blocks.emplace(block, Entry{Owned{}, std::move(bytes), 1});
        return block;
    }
    size_t count() const {
        std::lock_guard lock(_mutex);
        return _blocks.size();
    }
    BYTE* share(BYTE* block) {
        std::lock_guard lock(_mutex);
        const auto found = _blocks.find(block);
        if (found != _blocks.end()) ++found->second.holders;
        return block;
    }
    void free(void* block) {
        Entry gone;
        {
            std::lock_guard lock(_mutex);
            const auto found = _blocks.find(block);
            if (found == _blocks.end() || --found->second.holders > 0) return;
            gone = std::move(found->second);
            _blocks.erase(found);
        }
        // released here, outside the lock
    }

private:
    struct Owned {
        void* block = nullptr;
        Owned() = default;
        explicit Owned(void* owned) : block(owned) {}
        Owned(Owned&& other) noexcept : block(std::exchange(other.block, nullptr)) {}
        Owned& operator=(Owned&& other) noexcept {
            std::swap(block, other.block);
            return *this;
        }
        ~Owned() { std::free(block); }
    };
    // One of the two holds the block.
    struct Entry {
        Owned allocated;
        std::shared_ptr<const std::vector<uint8_t>> adopted; // a pooled buffer's view returns it to its pool
        unsigned holders = 0;
    };

    mutable std::mutex _mutex; // guards `_blocks`; a leaf
    std::unordered_map<void*, Entry> _blocks;
};

TaskMemory& taskMemory() {
    // Never destroyed: the bus's reader threads may still take and free task memory while the process exits.
    static auto* const memory = new TaskMemory;
    return *memory;
}

} // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    const int model = (coInit & COINIT_APARTMENTTHREADED) != 0 ? static_cast<int>(COINIT_APARTMENTTHREADED)
                                                               : static_cast<int>(COINIT_MULTITHREADED);
    if (tApartment.joins > 0 && tApartment.model != model) {
        return RPC_E_CHANGED_MODE;
    }
    tApartment.model = model;
    if (tApartment.joins++ == 0) {
        if (model == static_cast<int>(COINIT_MULTITHREADED)) ++gMultithreadedThreads;
        return S_OK;
    }
    return S_FALSE;
}

void CoUninitialize() {
    if (tApartment.joins > 0 && --tApartment.joins == 0) {
        if (tApartment.model == static_cast<int>(COINIT_MULTITHREADED)) --gMultithreadedThreads;
        tApartment.model = -1;
    }
}

int currentComApartmentForTesting() { return tApartment.model; }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, LPVOID* object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (tApartment.joins == 0 && gMultithreadedThreads.load() == 0) return CO_E_NOTINITIALIZED;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    for (const auto& entry : Classes) {
        if (entry.clsid == clsid) return entry.factory(iid, object);
    }
    return REGDB_E_CLASSNOTREG;
}

LPVOID CoTaskMemAlloc(SIZE_T size) { return taskMemory().allocate(size); }

void CoTaskMemFree(LPVOID block) {
    if (block != nullptr) taskMemory().free(block);
}

size_t taskMemoryBlocksForTesting() { return taskMemory().count(); }

HANDLE GetProcessHeap() {
    static int heap;
    return &heap;
}

BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS, PVOID, SIZE_T) {
    if (heap != GetProcessHeap()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace winplatform {

BYTE* adoptIntoTaskMemory(std::vector<uint8_t> bytes) {
    return taskMemory().adopt(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

BYTE* adoptIntoTaskMemory(PtpDataPool::Buffer buffer) {
    return taskMemory().adopt(PtpDataPool::share(std::move(buffer)));
}

BYTE* copyIntoTaskMemory(const BYTE* bytes, SIZE_T size) {
    BYTE* block = taskMemory().allocate(size);
    if (block != nullptr && size > 0) std::memcpy(block, bytes, size);
    return block;
}

BYTE* shareTaskMemory(BYTE* block) { return block ? taskMemory().share(block) : nullptr; }

} // namespace winplatform
