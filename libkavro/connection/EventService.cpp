#include "connection/EventService.h"

#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/engine/ProgressAnswerOrder.h"

#include <system_error>

namespace libkavro {

EventService::EventService(const Dependencies& dependencies, std::shared_ptr<EventListener> listener,
                           std::shared_ptr<Transport> eventTransport,
                           std::shared_ptr<SettingServiceImpl> settingService)
    : _listener(std::move(listener)),
      _eventTransport(eventTransport),
      _settingService(settingService),
      _listenerLine(dependencies.listenerLine) {}

EventService::~EventService() {
    LogStream::debug(DefaultLogTag) << "Destructing EventService";
    EventService::stop();
}

void EventService::fireEventToListener(Event event) { fireEventToListener(std::move(event), nullptr); }

void EventService::fireEventToListener(Event event, const std::shared_ptr<ProgressAnswerOrder>& order) {
    if (!_listener || event.type == EventType::UNKNOWN) return;
    const auto line = _listenerLine.lock();
    if (!line) {
        LogStream::info(DefaultLogTag) << "Could not deliver event " << event.type << ", the listener's line is gone";
        return;
    }
    if (_backlog->pending.fetch_add(1) >= MaxPendingDeliveries) {
        _backlog->pending.fetch_sub(1);
        _backlog->dropped.fetch_add(1);
        return;
    }
    // The line logs what the listener throws; the caller never waits for delivery, nor for a thread.
    line->post([listener = _listener, event = std::move(event), backlog = _backlog, order] {
        const zun::ScopeGuard delivered([&backlog] {
            if (backlog->pending.fetch_sub(1) != 1) return;
            if (const uint64_t dropped = backlog->dropped.exchange(0)) {
                LogStream::warn(DefaultLogTag) << "Event listener fell behind: dropped " << dropped << " events while "
                                               << MaxPendingDeliveries << " waited for it";
            }
        });
        const auto deliver = [&listener, &event] { listener->event(event); };
        if (order) {
            order->deliverProgress(deliver);
        } else {
            deliver();
        }
    });
}

void EventService::fireEventToListener(EventType type, std::optional<std::string> message,
                                       std::optional<LoadingProgressInfo> progress) {
    fireEventToListener(Event{type, std::move(message), std::move(progress)});
}

void EventService::start() {
    std::lock_guard lock(_mutex);
    if (_eventThread.owned()) return; // one event thread per service
    _owners = weak_from_this();
    _sharedOwned = !_owners.expired();
    _eventThread = OwnedThread("event thread", [this] { eventSink(); });
}

bool EventService::_whileOwned(const std::function<void()>& action) {
    if (!_sharedOwned) {
        action();
        return true;
    }
    const std::weak_ptr<EventService> owners = _owners; // a copy of its own: the service may go below
    {
        auto owner = owners.lock();
        if (!owner) return false; // its destructor runs elsewhere and waits for this thread
        action();
    } // the last owner, if it let go inside `action`: the service is destroyed here
    return !owners.expired();
}

void EventService::stop() {
    // The thread is joined outside the lock, so that an event thread that reports a connection loss (and so
    // reaches `stop` itself) never waits for a stop that waits for it.
    OwnedThread thread;
    try {
        std::lock_guard lock(_mutex);
        if (const auto transport = _eventTransport.lock()) transport->close();
        LogStream::info(DefaultLogTag) << "aborting event thread";
        _stopRequested = true;
        thread = std::move(_eventThread);
    } catch (const std::system_error&) {
        LogStream::error(DefaultLogTag) << "join failed";
        return;
    }
    thread.release();
}

void EventService::eventSink() {}

} // namespace libkavro
