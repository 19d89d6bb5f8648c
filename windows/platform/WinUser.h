#pragma once

#include "platform/WinTypes.h"

#include <chrono>
#include <functional>

// Windows, their messages and timers, as the platform has them for a program whose one window is never shown.
//
// - Each thread has a message queue of its own, made when it first needs one; a window belongs to the thread that
//   created it, and messages posted to the window go to that thread's queue.
// - PostMessageW may be called from any thread; the messages of one poster arrive in the order they were posted.
// - GetMessageW and PeekMessageW return, in this order of precedence: posted messages (oldest first), then WM_QUIT
//   once PostQuitMessage was called, then WM_TIMER for a due timer. A timer's WM_TIMER is made only when the queue is
//   looked at and the timer is due, so one never piles up behind a busy loop: however long the loop was away, a
//   timer yields one WM_TIMER and is due again one period after it.
// - DispatchMessageW calls the window procedure of the message's window on the calling thread. DefWindowProcW
//   destroys the window on WM_CLOSE and returns 0 for everything else. DestroyWindow (owner thread only) sends
//   WM_DESTROY, then WM_NCDESTROY, kills the window's timers and makes the handle invalid.
// - Filters of GetMessageW and PeekMessageW (window, message range) are not served: pass NULL and 0.
// - Windows are never shown; nothing is painted. Resources (icons, menus, accelerators) do not exist: their loads
//   yield NULL.

struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HMENU__;
using HMENU = HMENU__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HACCEL__;
using HACCEL = HACCEL__*;
struct HDC__;
using HDC = HDC__*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};
using LPMSG = MSG*;

// As the platform's: no member starts with a value of its own, so a filler zeroes it first and sets `cbSize`.
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

// What WM_CREATE carries in its lParam.
struct CREATESTRUCTW {
    LPVOID lpCreateParams = nullptr;
    HINSTANCE hInstance = nullptr;
    HMENU hMenu = nullptr;
    HWND hwndParent = nullptr;
    int cy = 0;
    int cx = 0;
    int y = 0;
    int x = 0;
    LONG style = 0;
    LPCWSTR lpszName = nullptr;
    LPCWSTR lpszClass = nullptr;
    DWORD dwExStyle = 0;
};

struct PAINTSTRUCT {
    HDC hdc = nullptr;
    BOOL fErase = FALSE;
    RECT rcPaint;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int SW_SHOWDEFAULT = 10;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
// The shortest timer period; shorter ones are raised to it.
inline constexpr UINT USER_TIMER_MINIMUM = 10;

// A resource named by number.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline const LPCWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);

// The program's module (NULL: the executable's own).
HINSTANCE GetModuleHandleW(LPCWSTR moduleName);

// 0 with ERROR_CLASS_ALREADY_EXISTS for a name already registered; names compare exactly.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
int TranslateAcceleratorW(HWND window, HACCEL accelerators, LPMSG message);

// Sends WM_CREATE before it returns; NULL (ERROR_CANNOT_FIND_WND_CLASS) for an unknown class, or when the procedure
// answers WM_CREATE with -1.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL UpdateWindow(HWND window);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once; the window must belong to the calling thread.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A NULL window posts to the calling thread's own queue.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Waits for the next message: > 0 for a message, 0 for WM_QUIT (its wParam the exit code), -1 for an error.
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
// Takes (PM_REMOVE) or only looks at (PM_NOREMOVE) the next message without waiting; FALSE when there is none.
BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);

// Makes or replaces the window's timer `id`; the window's thread gets its WM_TIMER (wParam: the id).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);

// The clock timers are due by (null restores the steady clock); set before any timer is made. A test that moves its
// clock looks with PeekMessageW, which reads the clock at each call.
void setTimerClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);
