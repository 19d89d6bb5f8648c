#include "connection/KeepAliveWorker.h"

#include "connection/ConnectionServiceImpl.h"
#include "foundation/Logging.h"
#include "foundation/ServingThread.h"

#include <fmt/format.h>

#include <optional>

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
        _pause = std::make_shared<PassPause>();
        _thread = OwnedThread("keepalive worker", [this, connection = std::move(connection), pause = _pause,
                                                   timing = std::move(timing), interval, timeout]() mutable {
            _run(std::move(connection), std::move(pause), std::move(timing), interval, timeout);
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
    std::shared_ptr<PassPause> pause;
    {
        std::lock_guard lock(_mutex);
        thread = std::move(_thread);
        pause = std::move(_pause);
    }
    if (pause) pause->end();
    thread.release();
}

// `this` is touched only while the connection is held: the worker is its member.
void KeepAliveWorker::_run(std::weak_ptr<ConnectionServiceImpl> weakConnection, std::shared_ptr<PassPause> pause,
                           Timing timing, std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    const ServingThreadMark serving("the keep-alive worker");
    std::optional<Timing::Clock::time_point> lastRequest;
    for (;;) {
        {
            const auto connection = weakConnection.lock();
            if (!connection || !_running) return;
            const ConnectionState state = connection->getConnectionState();
            // A disconnect's closing transactions wait for the channel, and for the camera, as a connect's do.
            const bool connecting = state == ConnectionState::CONNECTING || state == ConnectionState::MEDIA_INDEXING ||
                                    state == ConnectionState::DISCONNECTING;
            if (!connecting && state != ConnectionState::CONNECTED) {
                LogStream::debug(DefaultLogTag)
                    << "ConnectionServiceImpl: aborting keepalive because connection state is " << state;
                return;
            }
            const auto now = timing.readNow();
            // A transaction that waits is judged on the command channel's own record: events and probes keep the
            // connection alive, never a stalled transaction; its data phase's deadline holds even while suspended.
            const auto overrun = connection->commandWatch.overrun(
                now, connection->isKeepAliveTimeoutSuspended() ? std::nullopt : std::optional(timeout));
            if (connecting) {
                if (overrun) {
                    // The connect's (or disconnect's) transaction blocks its caller in a receive that the camera's
                    // packets would restart: closing the channel fails it, and the connect with it.
                    LogStream::error(DefaultLogTag)
                        << fmt::format("Closing the command channel because {} while {}", *overrun,
                                       state == ConnectionState::DISCONNECTING ? "disconnecting" : "connecting");
                    if (const auto transport = connection->getCommandTransport()) transport->close();
                    return;
                }
                // The connect's own work between transactions is not the camera's silence.
                if (!connection->commandWatch.waiting()) connection->updateLastCommunicationTime();
            } else if (overrun) {
                LogStream::error(DefaultLogTag) << "Disconnecting because " << *overrun;
                connection->disconnectOnConnectionLoss();
                return;
            } else if (!connection->commandWatch.waiting() &&
                       connection->getTimeSinceLastCommunication(now) > timeout.count() &&
                       !connection->isKeepAliveTimeoutSuspended()) {
                LogStream::error(DefaultLogTag)
                    << fmt::format("Disconnecting because camera was not received for {} seconds",
                                   connection->getTimeSinceLastCommunication(now) / 1000);
                connection->disconnectOnConnectionLoss();
                return;
            }
            if (!connecting && (!lastRequest || now - *lastRequest > interval)) {
                connection->enqueueKeepAliveTask();
                lastRequest = now;
            }
        } // the last owner, if the pass let go of it: the connection and this worker end here, on this thread
        if (!pause->wait(timing)) return;
    }
}

} // namespace libkavro
