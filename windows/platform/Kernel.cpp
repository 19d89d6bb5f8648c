#include "platform/Kernel.h"

#include "platform/NamedPipes.h"
#include "platform/Synch.h"

#include <unordered_map>

namespace winplatform {

namespace {

struct HandleTable {
    std::mutex mutex; // guards `objects` and `next`; a leaf lock
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 1;
};

// Never destroyed: threads may close or use handles until the process ends.
HandleTable& handles() {
    static auto* table = new HandleTable;
    return *table;
}

std::uintptr_t keyOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

} // namespace

Kernel& kernel() {
    static auto* instance = new Kernel;
    return *instance;
}

HANDLE addHandle(std::shared_ptr<KernelObject> object) {
    auto& table = handles();
    std::lock_guard lock(table.mutex);
    // Multiples of 4, as the platform's, and never reused.
    const std::uintptr_t key = table.next++ << 2;
    table.objects.emplace(key, std::move(object));
    return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<KernelObject> objectOf(HANDLE handle) {
    auto& table = handles();
    std::lock_guard lock(table.mutex);
    const auto found = table.objects.find(keyOf(handle));
    return found != table.objects.end() ? found->second : nullptr;
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle) {
    auto& table = handles();
    std::lock_guard lock(table.mutex);
    const auto found = table.objects.find(keyOf(handle));
    if (found == table.objects.end()) {
        return nullptr;
    }
    auto object = std::move(found->second);
    table.objects.erase(found);
    return object;
}

void startOverlapped(OVERLAPPED* overlapped) {
    const HANDLE event = overlapped->hEvent;
    auto& k = kernel();
    {
        std::lock_guard lock(k.lock);
        overlapped->Internal = kPending;
        overlapped->InternalHigh = 0;
    }
    if (event != nullptr) {
        ResetEvent(event);
    }
}

void completeOverlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    // Read before the result is stored: from then on the caller may reuse the structure.
    const HANDLE event = overlapped->hEvent;
    auto& k = kernel();
    {
        std::lock_guard lock(k.lock);
        overlapped->Internal = error;
        overlapped->InternalHigh = bytes;
    }
    // The result first, then the event: whoever wakes on the event finds the result. Waits on the result itself
    // wake either way, also when the event has been closed.
    if (event != nullptr) {
        SetEvent(event);
    }
    k.changed.notify_all();
}

} // namespace winplatform

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

} // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD error) { tLastError = error; }

BOOL CloseHandle(HANDLE handle) {
    auto object = winplatform::removeHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->close();
    return TRUE;
}
