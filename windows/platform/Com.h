#pragma once

#include "platform/WinTypes.h"

// The COM library's per-thread initialisation. Nothing here makes objects: a thread only records the apartment it
// joined, so that calls made in the wrong one fail as on the platform.
//
// - The first CoInitializeEx of a thread returns S_OK, each further one with the same model S_FALSE, one with the
//   other model RPC_E_CHANGED_MODE (and does not count). Each successful call is matched by one CoUninitialize.

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
// The calling thread's COM apartment model, or none (-1) before it joined one; for tests.
int currentComApartmentForTesting();
