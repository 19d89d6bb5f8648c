#pragma once

#include "platform/WinTypes.h"

// Kernel synchronisation objects and waits, as the platform has them (unnamed objects only).
//
// - Mutexes are owned by a thread and recursive: the owner may take one again, and must release it as often as it
//   took it; a release by any other thread fails with ERROR_NOT_OWNER. When the owner thread ends holding one, the
//   mutex is abandoned: the next wait that takes it returns WAIT_ABANDONED_0 (+ index) and owns it, as it would have
//   after WAIT_OBJECT_0.
// - Events are manual-reset (they stay signalled until ResetEvent) or auto-reset (the one wait they satisfy resets
//   them).
// - Semaphores count between 0 and their maximum; a release beyond the maximum fails with ERROR_TOO_MANY_POSTS and
//   changes nothing.
// - WaitForMultipleObjects waits for any one of its objects (bWaitAll must be FALSE) and takes the signalled object
//   of the lowest index. A time-out of 0 only looks; INFINITE never times out.
//
// Every call may be made from any thread.

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// NULL (with the last error) for a name, which the stand-in does not serve (ERROR_NOT_SUPPORTED).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ERROR_INVALID_PARAMETER for a maximum below 1 or an initial count outside 0..maximum.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
