/*
 * Polls the timing's clock on its own thread and disconnects the USB transport once the grace is
 * spent, unless the destructor ends the shared pause first.
 */
#include "connection/DisconnectGrace.h"

#include "foundation/Logging.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <fmt/format.h>

namespace libkavro {

DisconnectGrace::DisconnectGrace(std::shared_ptr<USBCameraDelegate> transport, Timing timing)
    : _thread("disconnect grace", [pause = _pause, transport = std::move(transport), timing = std::move(timing)] {
          // The closure owns all three, so the references `_run` takes last as long as it runs.
          _run(*pause, *transport, timing);
      }) {}

DisconnectGrace::~DisconnectGrace() {
    _pause->end();
    _thread.release();
}

void DisconnectGrace::_run(PassPause& pause, USBCameraDelegate& transport, const Timing& timing) {
    const auto start = timing.readNow();
    while (timing.readNow() - start < timing.disconnectGrace) {
        if (!pause.wait(timing)) return;
    }
    // Catches an end set after the last wait returned, before the transport is cut.
    if (pause.ended()) return;
    // The cast truncates: a grace of 1500 ms is logged as 1 second.
    LogStream::error(DefaultLogTag) << fmt::format(
        "Ending the USB transport because camera was not received for {} seconds while disconnecting",
        std::chrono::duration_cast<std::chrono::seconds>(timing.disconnectGrace).count());
    transport.disconnect();
}

} // namespace libkavro
