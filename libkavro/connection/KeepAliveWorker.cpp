#include "connection/KeepAliveWorker.h"

#include "connection/ConnectionServiceImpl.h"
#include "foundation/Logging.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

namespace libkavro {

bool KeepAliveWorker::start(std::weak_ptr<ConnectionServiceImpl> connection, Timing timing,
                            std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    bool expected = false;
    if (!_running.compare_exchange_strong(expected, true)) {
        LogStream::error(DefaultLogTag)
            << "ConnectionServiceImpl: could not start keepalive worker because it's already running";
        return false;
    }
    if (const auto held = connection.lock()) held->updateLastCommunicationTime(); // silence counts from here
    OwnedThread previous; // one that ended by itself, still to be joined
    {
        std::lock_guard lock(_mutex);
        previous = std::move(_thread);
        _thread = OwnedThread("keepalive worker", [this, connection = std::move(connection), timing = std::move(timing),
                                                   interval, timeout]() mutable {
            _run(std::move(connection), std::move(timing), interval, timeout);
        });
    }
    return true;
}

bool KeepAliveWorker::stop() {
    bool expected = true;
    if (!_running.compare_exchange_strong(expected, false)) {
        LogStream::error(DefaultLogTag)
            << "ConnectionServiceImpl: could not stop keepalive worker because it's not running";
        return false;
    }
    LogStream::debug(DefaultLogTag) << "ConnectionServiceImpl: waiting for keepalive worker to end..";
    end();
    return true;
}

void KeepAliveWorker::end() {
    OwnedThread thread;
    {
        std::lock_guard lock(_mutex);
        thread = std::move(_thread);
    }
    thread.release();
}

// `this` is touched only while the connection is held: the worker is its member.
void KeepAliveWorker::_run(std::weak_ptr<ConnectionServiceImpl> weakConnection, Timing timing,
                           std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    const auto readClock = [&timing] { return timing.now ? timing.now() : Timing::Clock::now(); };
    std::optional<Timing::Clock::time_point> lastRequest;
    for (;;) {
        {
            const auto connection = weakConnection.lock();
            if (!connection || !_running) return;
            const ConnectionState state = connection->getConnectionState();
            if (state != ConnectionState::MEDIA_INDEXING && state != ConnectionState::CONNECTED) {
                LogStream::debug(DefaultLogTag)
                    << "ConnectionServiceImpl: aborting keepalive because connection state is " << state;
                return;
            }
            const auto now = readClock();
            const int64_t elapsed = connection->getTimeSinceLastCommunication(now);
            if (elapsed > timeout.count() && !connection->isKeepAliveTimeoutSuspended()) {
                LogStream::error(DefaultLogTag)
                    << fmt::format("Disconnecting because camera was not received for {} seconds", elapsed / 1000);
                connection->disconnectOnConnectionLoss();
                return;
            }
            if (!lastRequest || now - *lastRequest > interval) {
                connection->enqueueKeepAliveTask();
                lastRequest = now;
            }
        } // the last owner, if the pass let go of it: the connection and this worker end here, on this thread
        if (timing.pause) {
            timing.pause(timing.keepAlivePass);
        } else {
            std::this_thread::sleep_for(timing.keepAlivePass);
        }
    }
}

} // namespace libkavro
