#pragma once

#include "connection/Dependencies.h"
#include "foundation/Events.h"
#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"
#include "queue/ptp/Transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace libkavro {

class DeliveryLine;
class ProgressAnswerOrder;
class SettingServiceImpl;

// The single door through which a connection's library events reach the application, and the owner of the
// connection's event thread.
//
// Guarantees:
// - Every event fired with a listener present and a type other than UNKNOWN is posted at once on the listener's line
//   (`Dependencies::listenerLine`, a `DeliveryLine`); the listener receives it there, in the order fired, one event
//   at a time, on a completion thread with no library lock held: never the firing thread, and a listener may wait
//   for another call's answer. The caller never waits for delivery, nor for a thread (at the process's thread limit
//   the delivery waits in the completion registry for one), and nothing the listener throws reaches the caller or
//   stops later events.
// - The listener's backlog is bounded: while MaxPendingDeliveries events of this service wait for it or are being
//   delivered, a further event is dropped and counted, and once the backlog has drained one WARN line says how
//   many were dropped. A camera that floods events cannot make the line hold memory without limit.
// - A progress event fired with an operation's `ProgressAnswerOrder` reaches the listener only while that operation
//   has not answered (see there); it keeps its place in the order all the same.
// - The listener is kept alive by the service and by each event on its way to it; the line, the event channel and
//   the setting service are held weakly and done without when gone. Once the library object has closed the line,
//   events are dropped there.
// - `stop` ends the event thread: it closes the event channel (which wakes a thread blocked on it), sets the
//   stop request and joins the thread, from any thread but the event thread itself, which is detached instead.
//   A stopped service stays stopped. A subclass whose `eventSink` uses its own members stops the service in
//   its own destructor.
// - Lifetime: a service owned through a `std::shared_ptr` may lose its last owner on its own event thread (an
//   event whose handling lets the connection go). The event thread holds the service while it acts on what it
//   read (`_whileOwned`); the destructor then runs there once that is done, detaches the thread with a log line,
//   and the sink returns without touching a member again.
//
// Threads: `fireEventToListener` may be called from any thread and takes no lock of the service. `start` and
// `stop` are serialised by `_mutex`.
class EventService : public std::enable_shared_from_this<EventService> {
public:
    EventService(const Dependencies& dependencies, std::shared_ptr<EventListener> listener,
                 std::shared_ptr<Transport> eventTransport, std::shared_ptr<SettingServiceImpl> settingService);
    virtual ~EventService();

    EventService(const EventService&) = delete;
    EventService& operator=(const EventService&) = delete;

    // Far above any burst a camera's real changes make, small enough that the backlog's memory stays small.
    static constexpr size_t MaxPendingDeliveries = 4096;

    virtual void fireEventToListener(Event event);
    virtual void fireEventToListener(EventType type, std::optional<std::string> message,
                                     std::optional<LoadingProgressInfo> progress);
    // A progress event of the operation `order` keeps in front of its answer.
    void fireEventToListener(Event event, const std::shared_ptr<ProgressAnswerOrder>& order);
    // Starts the event thread running `eventSink`; at most once, after construction.
    virtual void start();
    virtual void stop();

protected:
    // The event thread's body; polls `_stopRequested`. Empty here.
    virtual void eventSink();
    // Runs `action` on the event thread while holding the service, when it is owned by a `std::shared_ptr`; the
    // last owner may let go inside `action`. False when the service is gone or going: the caller then returns
    // at once and touches no member. A service not owned that way runs `action` as it is and answers true.
    bool _whileOwned(const std::function<void()>& action);

    OwnedThread _eventThread;
    std::atomic<bool> _stopRequested{false};
    const std::shared_ptr<EventListener> _listener;
    const std::weak_ptr<Transport> _eventTransport;
    const std::weak_ptr<SettingServiceImpl> _settingService;
    LibraryMutex _mutex; // serialises `start` and `stop`, guards `_eventThread`; taken before the transport's locks
    const std::weak_ptr<DeliveryLine> _listenerLine;
    // Shared with the deliveries on the line, which may outlive the service.
    struct Backlog {
        std::atomic<size_t> pending{0};
        std::atomic<uint64_t> dropped{0};
    };
    const std::shared_ptr<Backlog> _backlog = std::make_shared<Backlog>();
    // Set by `start` before the event thread runs: the service's shared owners, if it has any.
    std::weak_ptr<EventService> _owners;
    bool _sharedOwned = false;
};

} // namespace libkavro
