#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace libkavro {

// A thread with exactly one owner, who ends its ownership with `release` or by destroying it.
//
// Guarantees:
// - Released from any other thread, the thread is joined: when `release` returns the body has returned, and what
//   it wrote is visible to the caller.
// - Released from its own body (the body let go of the last owner of what holds it), it is detached with one info
//   line, "<name> stopped from itself: detached". The body then runs to its end; it must touch nothing of its owner
//   after the step that released it. A process that exits meanwhile waits up to `ExitBound` for it before its
//   static objects made earlier go, which that step may still read.
// - A join that fails is logged at error and the thread detached: releasing never throws and never ends the
//   process.
// - Move-only: a move hands the thread over; assigning over an owned thread releases that one first.
//
// Thread-safety: one object is not synchronised. An owner that guards it with a lock moves it out under that lock
// and releases it outside, so that a body which takes the same lock cannot deadlock the join.
class OwnedThread {
public:
    OwnedThread() noexcept = default;
    // Starts `body` on a new thread; `name` names it in the log. Throws std::system_error when no thread starts.
    // Made so, it is a library thread (`onLibraryThread`): the library's own threads only.
    template <typename F>
    requires std::invocable < std::decay_t<F>
    & > OwnedThread(std::string name, F&& body) : OwnedThread(true, std::move(name), std::forward<F>(body)) {}

    // Tags a thread an application starts for itself (a transport's browse thread, a program's pipe thread): not
    // a library thread, so its calls into the library wait beside a connect or disconnect as any other thread's do.
    struct Application {};
    static constexpr Application application{};
    template <typename F>
    requires std::invocable < std::decay_t<F>
    & > OwnedThread(Application, std::string name, F&& body)
        : OwnedThread(false, std::move(name), std::forward<F>(body)) {}
    ~OwnedThread() { release(); }

    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    OwnedThread(OwnedThread&& other) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;

    // Joins the thread, or detaches it when called on the thread itself; nothing when none is owned.
    void release() noexcept;
    // Gives the thread up without a join: it runs on unowned. Only for a process's end that must not wait for
    // application code, and only where what the body touches is never destroyed.
    void letRun() noexcept;
    // True from the start until `release`.
    bool owned() const noexcept { return _thread.joinable(); }
    // True on the owned thread itself.
    bool isCurrentThread() const noexcept { return owned() && _thread.get_id() == std::this_thread::get_id(); }
    // True on the body of an OwnedThread the library started for itself: a thread the library may join, so one
    // that must never wait for a library operation that could be joining it.
    static bool onLibraryThread() noexcept;

    // For tests: while set, every start throws as it does with the process at its thread limit.
    static void refuseStarts(bool refuse) noexcept;

    // How long an exit waits for the threads that stopped themselves.
    static constexpr std::chrono::milliseconds ExitBound{2000};

private:
    // The body, whatever its type: the thread starts in OwnedThread.cpp alone, so that no other object of the library
    // takes a thread-start symbol (the symbol check, scripts/check-library-symbols, holds that).
    struct Body {
        virtual ~Body() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct BodyOf final : Body {
        explicit BodyOf(F&& body) : body(std::forward<F>(body)) {}
        void run() override { body(); }
        std::decay_t<F> body;
    };

    template <typename F>
    OwnedThread(bool library, std::string name, F&& body)
        : _name((_admitStart(), std::move(name))),
          _thread(_start(library, std::make_unique<BodyOf<F>>(std::forward<F>(body)), _life)) {}

    // Throws std::system_error while `refuseStarts` is set.
    static void _admitStart();
    // Starts `body` on a new thread, which `life` then follows; throws std::system_error when none starts.
    struct Life;
    static std::thread _start(bool library, std::unique_ptr<Body> body, std::shared_ptr<Life>& life);
    // Detaches the thread, which an exit then waits for.
    void _detachFromItself() noexcept;

    std::string _name;
    std::shared_ptr<Life> _life;
    std::thread _thread;
};

} // namespace libkavro
