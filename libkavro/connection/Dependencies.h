#pragma once

#include "db/DbService.h"
#include "db/ToolServiceImpl.h"
#include "files/FileServiceImpl.h"
#include "foundation/CropClient.h"
#include "foundation/Enums.h"
#include "foundation/Logging.h"
#include "queue/ptp/Transport.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace libkavro {

class DeliveryLine;
struct ServiceFactory;

// The library's options, copied wherever a Dependencies is copied.
struct Configuration {
    bool firmwareCheck = false;
    bool mediaObjectInfoBackgroundLoading = false;
    std::string databaseFolder;
    std::string storageFolder;
    // Per-model switches; a flag whose set is empty holds for every model.
    std::map<FeatureFlag, std::set<CameraModel>> featureFlags;
    // The objects one listing takes in, whatever the camera's handle list names: more than a full card of the
    // largest camera holds, so that only a lying camera meets it, and the memory it may cost stays bounded.
    size_t maxListedObjects = 100000;
};

// The library's waits on the camera. The defaults are the system's own; tests shorten them, and may run the
// keep-alive worker on a clock of their own.
//
// The rule they keep: no camera holds a transaction, a connect or a disconnect past a bound, whatever it sends or
// withholds. Silence is judged on the channel a transaction waits on (events keep the connection alive, not a
// stalled transaction); a bound that whole packets would renew is measured from a fixed start instead (a data
// phase in memory, the connect, the disconnect), or against a minimum rate (a download).
struct Timing {
    using Clock = std::chrono::steady_clock;

    // The keep-alive worker (network road) asks the camera at most every `keepAliveInterval`, gives it up after
    // `keepAliveTimeout` of silence, and looks every `keepAlivePass`.
    std::chrono::milliseconds keepAliveInterval{3000};
    std::chrono::milliseconds keepAliveTimeout{5000};
    std::chrono::milliseconds keepAlivePass{100};
    // A transaction the camera answered busy is sent again after this.
    std::chrono::milliseconds busyRetryDelay{500};
    // How long a transaction on the network road waits for the camera's next bytes, unless it names its own wait.
    // Within a data phase the phase's bound judges instead (never shorter than this).
    std::chrono::milliseconds receiveTimeout{5000};
    // Once the camera's side has acknowledged a data-out phase, it may still have that much of it to read as its
    // socket buffer holds: the wait for its answer allows, beside the silence, for those bytes at the rate the camera
    // showed, at most this long, and this long when it showed none (the whole phase fit in the buffers at once).
    std::chrono::milliseconds dataOutAnswerWait{20000};
    // How long the event thread waits for the camera's next bytes before it looks for a stop request.
    std::chrono::milliseconds eventReceiveTimeout{1000};
    // A user disconnect gives the request in flight and its own closing transactions this long, then ends the USB
    // transport or closes the network road's channels, so that every call still waiting for the camera ends at once.
    std::chrono::milliseconds disconnectGrace{5000};
    // A connect, from its start to its answer, ends within this whatever the camera sends: past it the connect's
    // channels (or its USB transport) are ended and it fails. A camera that answers each of the connect's
    // transactions just short of the silence time-out would otherwise hold it for minutes.
    std::chrono::milliseconds connectDeadline{30000};
    // A data phase held in memory (device info, descriptors, lists: at most 64 MiB) ends within this from its start
    // data: each whole packet shows the camera alive, not that the phase will end.
    std::chrono::milliseconds dataPhaseDeadline{30000};
    // A data phase written to a file (a download) may take what its size needs, but after `downloadAllowance` from
    // its start data it keeps at least `downloadMinimumRate` bytes a second on average: far below any working
    // camera, far above one that sends a byte a packet.
    uint64_t downloadMinimumRate = 64 * 1024;
    std::chrono::milliseconds downloadAllowance{10000};
    // Within an open data phase the camera may send nothing for at most this long (never less than the silence),
    // whatever the phase's own bound still allows: a download that came fast has earned hours at the minimum rate,
    // not hours of silence. Three times the longest pause an honest camera was seen to take (a card being written,
    // a link re-associating), and about what a user waits before taking the camera for gone.
    std::chrono::milliseconds dataPhaseSilence{60000};
    // The clock of the keep-alive worker, of the disconnect's grace and of the connection's last-communication time,
    // and the pause between those workers' passes: the steady clock and `std::this_thread::sleep_for` when empty.
    // Called from any thread.
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;

    // `now()`, or the steady clock's when no clock is set.
    Clock::time_point readNow() const { return now ? now() : Clock::now(); }
};

// The library-wide objects every connection and service needs. Copies share the pointed-to objects. The
// library object always makes the database and tool services and the listener's line; every other pointer may be
// empty.
struct Dependencies {
    Configuration configuration;
    std::shared_ptr<LogClient> logClient;
    std::shared_ptr<CropClient> cropClient;
    std::shared_ptr<TransportFactory> transportFactory;
    std::shared_ptr<FileServiceImpl> fileService;
    std::shared_ptr<DbService> dbService;
    std::shared_ptr<ToolServiceImpl> toolService;
    // The ordered line that delivers the library's events to the application's event listeners, one at a time on
    // completion threads; closed by the library object as it ends.
    std::shared_ptr<DeliveryLine> listenerLine;
    // The application's USB transport; when set, every PTP transaction goes through it.
    std::shared_ptr<USBCameraDelegate> usbDelegate;
    // How a connect makes the services of the layers above the connection; the library object always sets it.
    // Without it a connect fails with CONNECTION_FAILED where it would make the first of them.
    std::shared_ptr<const ServiceFactory> serviceFactory;
    Timing timing;
};

} // namespace libkavro
