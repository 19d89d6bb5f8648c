/*
 * Provides window classes, windows, timers and per-thread message queues without showing anything
 * on screen. A process-wide registry maps class names to procedures and handles to windows; each
 * window remembers its procedure, its creating thread and that thread's queue. PostMessageW and
 * SetTimer feed the window's queue from any thread, GetMessageW and PeekMessageW draw from the
 * calling thread's queue, and DispatchMessageW hands the message to the procedure. SendMessageW
 * and the create and destroy calls run the procedure directly. Window lookups copy a shared
 * pointer under the registry lock and release the lock before any procedure runs, so procedures
 * may call back into these functions.
 */
#include "platform/WinUser.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gClockMutex; // guards `gClock`; a leaf lock
std::function<Clock::time_point()> gClock;

// Calls `gClock` with `gClockMutex` held, so a replacement clock must not itself call
// setTimerClockForTesting, which would lock the same mutex again.
Clock::time_point timerNow() {
    std::lock_guard lock(gClockMutex);
    return gClock ? gClock() : Clock::now();
}

// One thread's queue: what was posted to it and its windows' timers.
class MessageQueue {
public:
    void post(const MSG& message) {
        {
            std::lock_guard lock(_mutex);
            _posted.push_back(message);
        }
        _changed.notify_all();
    }

    void postQuit(int exitCode) {
        {
            std::lock_guard lock(_mutex);
            // Kept apart from `_posted`, so messages posted later still come out before the quit.
            // A second call before delivery replaces the exit code.
            _quitCode = exitCode;
        }
        _changed.notify_all();
    }

    void setTimer(HWND window, UINT_PTR id, UINT elapse) {
        const auto period = std::chrono::milliseconds(std::max(elapse, USER_TIMER_MINIMUM));
        const auto due = timerNow() + period;
        {
            std::lock_guard lock(_mutex);
            // Setting an existing timer replaces it and restarts its period, so a window and id
            // pair has at most one entry.
            std::erase_if(_timers, [&](const Timer& t) { return t.window == window && t.id == id; });
            _timers.push_back({window, id, period, due});
        }
        // A thread asleep in `next` worked out its sleep without this timer and must wake to do so
        // again.
        _changed.notify_all();
    }

    bool killTimer(HWND window, UINT_PTR id) {
        std::lock_guard lock(_mutex);
        return std::erase_if(_timers, [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
    }

    void killTimers(HWND window) {
        std::lock_guard lock(_mutex);
        std::erase_if(_timers, [&](const Timer& t) { return t.window == window; });
    }

    // The next message, waiting for one when `wait`; none when there is none and `wait` is false.
    std::optional<MSG> next(bool wait, bool remove) {
        std::unique_lock lock(_mutex);
        for (;;) {
            const auto now = timerNow();
            if (auto message = _nextLocked(now, remove)) {
                return message;
            }
            if (!wait) {
                return std::nullopt;
            }
            if (_timers.empty()) {
                _changed.wait(lock);
            } else {
                auto earliest = _timers.front().due;
                for (const Timer& timer : _timers) {
                    earliest = std::min(earliest, timer.due);
                }
                // Sleeps for a duration rather than until a time point, because `due` may come
                // from a replacement clock that does not match the real one. After any wake-up the
                // loop reads the clock again and decides afresh.
                _changed.wait_for(lock, earliest - now);
            }
        }
    }

private:
    struct Timer {
        HWND window;
        UINT_PTR id;
        Clock::duration period;
        Clock::time_point due;
    };

    // Needs `_mutex` held. Posted messages go first, then the quit, then timers, so a timer is
    // delivered only when nothing else is pending.
    std::optional<MSG> _nextLocked(Clock::time_point now, bool remove) {
        if (!_posted.empty()) {
            MSG message = _posted.front();
            if (remove) {
                _posted.pop_front();
            }
            return message;
        }
        if (_quitCode) {
            MSG message;
            message.message = WM_QUIT;
            message.wParam = static_cast<WPARAM>(*_quitCode);
            if (remove) {
                _quitCode.reset();
            }
            return message;
        }
        Timer* due = nullptr;
        for (Timer& timer : _timers) {
            // Picks the timer that has been due longest; on a tie the one earlier in the list
            // wins.
            if (timer.due <= now && (due == nullptr || timer.due < due->due)) {
                due = &timer;
            }
        }
        if (due == nullptr) {
            return std::nullopt;
        }
        MSG message;
        message.hwnd = due->window;
        message.message = WM_TIMER;
        message.wParam = due->id;
        if (remove) {
            // Counts from now and not from the old due time, so missed periods collapse into one
            // message: with a period of 50 ms, due at 100 and fetched at 230, the timer is next
            // due at 280. A look without removal leaves it due.
            due->due = now + due->period;
        }
        return message;
    }

    std::mutex _mutex; // guards every member below; a leaf lock
    std::condition_variable _changed;
    std::deque<MSG> _posted;
    std::optional<int> _quitCode;
    std::vector<Timer> _timers;
};

std::shared_ptr<MessageQueue>& threadQueue() {
    // Shared with the thread's windows, so a post from another thread still finds a live queue
    // after this thread has ended.
    thread_local auto queue = std::make_shared<MessageQueue>();
    return queue;
}

struct Window {
    WNDPROC procedure;
    std::shared_ptr<MessageQueue> queue;
    std::thread::id thread;
};

// Window classes and windows of the process; never destroyed, since any thread may post until the end.
struct Registry {
    std::mutex mutex; // guards every member below; a leaf lock, never held while a window procedure runs
    std::map<std::u16string, std::pair<ATOM, WNDPROC>> classes;
    ATOM nextAtom = 0xC000;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::uintptr_t nextWindow = 1;
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

// The returned pointer keeps the Window alive while its procedure runs, even if the procedure
// destroys the window and its registry entry goes.
std::shared_ptr<Window> windowOf(HWND handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(handle);
    return found != r.windows.end() ? found->second : nullptr;
}

} // namespace

HINSTANCE GetModuleHandleW(LPCWSTR) { return reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(0x400000)); }

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) || windowClass->lpszClassName == nullptr ||
        windowClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // try_emplace leaves an existing class as it was, and `nextAtom` advances only on success, so
    // a refused name uses up no atom.
    const auto [entry, added] =
        r.classes.try_emplace(windowClass->lpszClassName, std::pair{r.nextAtom, windowClass->lpfnWndProc});
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return r.nextAtom++;
}

// Windows already created from the class keep working, since each holds its own copy of the
// procedure.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (className == nullptr || r.classes.erase(className) == 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    return TRUE;
}

HICON LoadIconW(HINSTANCE, LPCWSTR) { return nullptr; }

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    // The system's own cursors exist; the program's resources do not.
    return instance == nullptr && name == IDC_ARROW ? reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(0x10003))
                                                    : nullptr;
}

HACCEL LoadAcceleratorsW(HINSTANCE, LPCWSTR) { return nullptr; }

int TranslateAcceleratorW(HWND, HACCEL, LPMSG) { return 0; }

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    auto& r = registry();
    HWND handle = nullptr;
    auto window = std::make_shared<Window>();
    {
        std::lock_guard lock(r.mutex);
        const auto found = className != nullptr ? r.classes.find(className) : r.classes.end();
        if (found == r.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        window->procedure = found->second.second;
        window->queue = threadQueue();
        window->thread = std::this_thread::get_id();
        // The first windows get 0x10, 0x20 and so on; counting from 1 keeps a handle from being
        // null, and destroying a window does not free its number.
        handle = reinterpret_cast<HWND>(r.nextWindow++ << 4);
        r.windows.emplace(handle, window);
    }
    CREATESTRUCTW create;
    create.lpCreateParams = param;
    create.hInstance = instance;
    create.hMenu = menu;
    create.hwndParent = parent;
    create.cx = width;
    create.cy = height;
    create.x = x;
    create.y = y;
    create.style = static_cast<LONG>(style);
    create.lpszName = windowName;
    create.lpszClass = className;
    create.dwExStyle = exStyle;
    // The window is already registered and the lock released, so the procedure can use its handle,
    // for instance to set a timer. An answer of -1 refuses the creation: DestroyWindow sends the
    // closing messages and removes the entry, and the error is set after it so that the caller
    // sees this one.
    if (window->procedure(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return handle;
}

BOOL DestroyWindow(HWND handle) {
    const auto window = windowOf(handle);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The procedure may run only on the thread that created the window, so other threads are
    // turned away before any message is sent.
    if (window->thread != std::this_thread::get_id()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    window->procedure(handle, WM_DESTROY, 0, 0);
    window->procedure(handle, WM_NCDESTROY, 0, 0);
    // Comes after both messages, so timers the procedure sets while handling them are removed too.
    // The entry is erased last, which keeps the handle valid for the procedure until then.
    window->queue->killTimers(handle);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.windows.erase(handle);
    return TRUE;
}

BOOL IsWindow(HWND handle) { return windowOf(handle) ? TRUE : FALSE; }

BOOL UpdateWindow(HWND handle) {
    if (!windowOf(handle)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE; // never shown: nothing to paint
}

HDC BeginPaint(HWND, PAINTSTRUCT* paint) {
    const auto context = reinterpret_cast<HDC>(static_cast<std::uintptr_t>(0x20001));
    if (paint != nullptr) {
        *paint = PAINTSTRUCT{};
        paint->hdc = context;
    }
    return context;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    // A procedure that passes WM_CLOSE on loses its window; one that handles the message itself
    // can keep it.
    if (message == WM_CLOSE) {
        DestroyWindow(window);
    }
    return 0;
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto window = windowOf(handle);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A send from another thread is refused, not queued. On the window's own thread the call
    // bypasses the queue, so it overtakes messages posted earlier.
    if (window->thread != std::this_thread::get_id()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    return window->procedure(handle, message, wParam, lParam);
}

BOOL PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<MessageQueue> queue;
    // Without a window the message goes to the calling thread's own queue. DispatchMessageW
    // ignores such messages, so the loop that fetches them has to act on them itself.
    if (handle == nullptr) {
        queue = threadQueue();
    } else if (const auto window = windowOf(handle)) {
        queue = window->queue;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MSG posted;
    posted.hwnd = handle;
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    queue->post(posted);
    return TRUE;
}

void PostQuitMessage(int exitCode) { threadQueue()->postQuit(exitCode); }

// Ignores the window and range filters and returns whatever is next for the thread. The -1 for a
// null `message` counts as true, so a loop should test for a result above 0.
BOOL GetMessageW(LPMSG message, HWND, UINT, UINT) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    *message = *threadQueue()->next(true, true);
    return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG message, HWND, UINT, UINT, UINT removeMessage) {
    // Returns at once when nothing is pending. WM_QUIT yields TRUE here, unlike in GetMessageW, so
    // the caller must check for it. Without PM_REMOVE the message stays and can be seen again.
    const auto next = threadQueue()->next(false, (removeMessage & PM_REMOVE) != 0);
    if (!next) {
        return FALSE;
    }
    if (message != nullptr) {
        *message = *next;
    }
    return TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr || message->hwnd == nullptr) {
        return 0;
    }
    const auto window = windowOf(message->hwnd);
    if (!window) {
        return 0; // its window was destroyed after the message was posted
    }
    return window->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// The callback is ignored: expiry arrives as WM_TIMER with the id in `wParam`. The timer lives in
// the queue of the window's thread, whichever thread sets it.
UINT_PTR SetTimer(HWND handle, UINT_PTR id, UINT elapse, TIMERPROC) {
    const auto window = windowOf(handle);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    window->queue->setTimer(handle, id, elapse);
    return id;
}

BOOL KillTimer(HWND handle, UINT_PTR id) {
    const auto window = windowOf(handle);
    // Also fails when the window exists but has no timer with this id.
    if (!window || !window->queue->killTimer(handle, id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// An empty function brings back the steady clock. Timers already set keep due times taken from the
// former clock, and sleeping threads are not woken by the change.
void setTimerClockForTesting(std::function<Clock::time_point()> now) {
    std::lock_guard lock(gClockMutex);
    gClock = std::move(now);
}
