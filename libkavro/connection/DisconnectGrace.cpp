#include "connection/DisconnectGrace.h"

#include "foundation/Logging.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <fmt/format.h>

namespace libkavro {

DisconnectGrace::DisconnectGrace(std::shared_ptr<USBCameraDelegate> transport, Timing timing)
    : _thread("disconnect grace", [watch = _watch, transport = std::move(transport), timing = std::move(timing)] {
          _run(watch, transport, timing);
      }) {}

DisconnectGrace::~DisconnectGrace() {
    {
        std::lock_guard lock(_watch->mutex);
        _watch->over = true;
    }
    _watch->ended.notify_all();
    _thread.release();
}

void DisconnectGrace::_run(const std::shared_ptr<Watch>& watch, const std::shared_ptr<USBCameraDelegate>& transport,
                           const Timing& timing) {
    const auto readClock = [&timing] { return timing.now ? timing.now() : Timing::Clock::now(); };
    const auto start = readClock();
    while (readClock() - start < timing.disconnectGrace) {
        if (timing.pause) {
            {
                std::lock_guard lock(watch->mutex);
                if (watch->over) return;
            }
            timing.pause(timing.keepAlivePass);
            continue;
        }
        std::unique_lock lock(watch->mutex);
        if (watch->ended.wait_for(lock, timing.keepAlivePass, [&] { return watch->over; })) return;
    }
    {
        std::lock_guard lock(watch->mutex);
        if (watch->over) return;
    }
    LogStream::error(DefaultLogTag) << fmt::format(
        "Ending the USB transport because camera was not received for {} seconds while disconnecting",
        std::chrono::duration_cast<std::chrono::seconds>(timing.disconnectGrace).count());
    transport->disconnect();
}

} // namespace libkavro
