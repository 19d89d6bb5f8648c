#pragma once

#include "CameraAccess.h"
#include "DoDozOR.h"
#include "DoDozORTable.h"
#include "ImageTransfer.h"
#include "SettingRefresher.h"
#include "connection/ConnectionServiceWrapper.h"
#include "foundation/OwnedThread.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// The application object between the host link and the camera library, one per process. The shell creates it with
// the library's connection entry (from `setupLibkavro`), the USB transport and the cache folder, calls
// `startBrowsing` once, and then one operation per host request. The service connects the first recognised camera
// the transport reports, tells the host about cameras that come and go, captures on request, downloads every image
// the camera announces into the cache folder and reports it, and reports the camera's ISO, aperture, shutter and
// white balance while the host wants a connection. Every message goes out through SendMessageToClient; no message
// reports an error, failures are logged.
//
// Guarantees:
// - The constructor installs the service's handlers into the transport's callbacks (before the shell starts
//   browsing) and starts the settings thread. The handlers reach the service only through its report gate, which the
//   callbacks own: the destructor closes it, so a report that comes later does nothing, and waits for the reports
//   already running (a connect) to end whole; then it stops and joins the settings thread, without sitting out its
//   sleep, the setting refresher and the transfer thread (after the transfer under way). The callbacks stay installed
//   (closed) until the next service replaces them, so the transport's threads never read them while they change.
// - At most one camera is claimed at a time; the claim is one atomic exchange. A connect runs whole on the thread
//   that reported the camera. One that fails is tried again on the connect thread, after a delay that doubles up to
//   a bound, for as long as the camera stays attached and claimed; the host hears of the camera ("deviceAdded") once
//   it is reached, and of its removal ("deviceRemoved") only when it heard of the camera. Connects run one at a time.
// - An image transfer holds the transport's request lock for each of its camera transactions (the object info, each
//   piece of the object, the end of the transfer), never for a disk write or the host's messages (ImageTransfer).
//   Each connect then takes what the camera still offers (an object a stopped program or an unplug left).
// - No capture is lost to the events the platform sheds: a camera's transfer request only marks the transfers due,
//   and the transfer thread then takes every object the camera holds (`ImageTransfer::catchUp`), so one request
//   that arrives fetches the objects of those dropped before it. The event thread never waits for a download, so
//   the platform's event queue drains while one runs.
// - A camera event never waits for a setting read: a change of the focus mode, the drive mode or the file format
//   marks that setting, and the refresher's one thread reads it (SettingRefresher), so a flood of changes costs at
//   most two reads per setting and the next transfer waits for none of them.
// - `shutdown` closes the camera's session (CloseSession, bounded by the transport's own deadline) before it drops
//   the connection, so that the next program finds the camera free; the retries of a failed connect end with it.
// - After an effective `shutdown` (one that dropped a connection), requests and camera reports do nothing.
//
// Threads: every public operation may be called from any thread: the transport's callback threads, the shell's
// request threads, the service's own settings thread, its refresher's and its transfer thread. The service may be let
// go on any thread but one running one of its own reports (it would wait for itself). Flags and cached setting values
// are atomics; the image counters are the transfer's own (ImageTransfer); `lastSentSettings` belongs to the settings
// thread. Lock order: `_connectMutex` (a connect takes the library's and the transport's locks inside), the
// transport's request lock, then `_connectionServiceMutex`, `_settingsThreadMutex` and `_retryMutex` (leaf locks).
class TetherService {
public:
    // Downloads go into `cache`, the folder the program opened at its start.
    TetherService(std::shared_ptr<libkavro::ConnectionServiceWrapper> connectionService,
                  std::shared_ptr<libkavro::USBCameraDelegate> delegate, std::shared_ptr<const CacheRoot> cache,
                  bool pollSettings);
    // As above on the folder at `cacheDirectory`, opened here once.
    TetherService(std::shared_ptr<libkavro::ConnectionServiceWrapper> connectionService,
                  std::shared_ptr<libkavro::USBCameraDelegate> delegate, const std::filesystem::path& cacheDirectory,
                  bool pollSettings);
    ~TetherService();

    TetherService(const TetherService&) = delete;
    TetherService& operator=(const TetherService&) = delete;

    void startBrowsing();

    // Host requests; `payload` belongs to the caller and is never read.
    void listDevices(int id, const DoDozOR* payload);
    void connectDevice(int id, const DoDozOR* payload);
    void disconnectDevice(int id, const DoDozOR* payload);
    void getDeviceInfo(int id, const DoDozOR* payload);
    void doCapture(int id, const DoDozOR* payload);
    void getCameraSettings(int id, const DoDozOR* payload);
    // Drops the connection as a lost one is dropped and lets the library go; nothing changes without a connection.
    void shutdown();
    void idle();

    // The transport's reports, installed into its callbacks by the constructor.
    void handleCameraAdded(libkavro::USBCameraDelegate::Camera camera);
    void handleCameraRemoved(std::string uuid);
    void handlePtpEvent(libkavro::USBPTPEvent event);

    // Reads one setting through the library into `cachedValue`; a failed read leaves it as it was.
    void refreshCachedSetting(libkavro::SettingType type, std::atomic<libkavro::SettingValue>& cachedValue);
    // Marks the transfers due: the transfer thread catches up with every object the camera holds.
    void doRequestObjectTransferSequence();
    // Returns once the transfers due have run; not from a transfer.
    void waitForTransfers() { _transfers.waitUntilIdle(); }
    // Set before the camera is attached.
    void setTransferHooks(ImageTransfer::Hooks hooks) { _imageTransfer.setHooks(std::move(hooks)); }
    // The delay before the first retry of a failed connect, and the most any later one waits; set before the camera
    // is attached.
    void setConnectRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds most);
    // The settings thread's body: runs until the service is destroyed.
    void updateCameraSettings();
    // Builds the settings report and sends it when it differs from the last one sent; settings thread only.
    void sendCameraSettings();
    // The settings report: its key (the four texts, concatenated) and its table; nothing without a vendor-PTP
    // connection.
    std::optional<std::pair<std::string, std::unique_ptr<DoDozORTable>>> buildCameraSettingsTable();

private:
    // What the transport's callbacks hold in place of the service: a report enters while the service takes reports,
    // and the service's end waits for those that entered.
    class ReportGate {
    public:
        // Counts a report in, when the gate is open; `leave` must follow.
        bool enter();
        void leave();
        // No report enters from now on; returns once every one that entered has left.
        void close();

    private:
        std::mutex _mutex; // guards the two members below; a leaf lock
        std::condition_variable _left;
        int _running = 0;
        bool _closed = false;
    };
    // Runs `report` on the service when `gate` lets it in.
    template <typename Report>
    static void _throughGate(std::shared_ptr<ReportGate> gate, Report report);

    // One connect of the claimed camera; true when it was reached (and announced). Under `_connectMutex`.
    bool _connect(const libkavro::USBCameraDelegate::Camera& camera, libkavro::CameraModel model);
    // The connect thread's body: tries the claimed camera again until it is reached, removed or the service ends.
    void _retryConnect();
    // Ends the retries of the camera claimed so far.
    void _cancelRetries();

    std::shared_ptr<libkavro::ConnectionServiceWrapper> _currentConnectionService() const;
    std::shared_ptr<libkavro::ConnectionServiceImpl> _currentConnection() const;
    bool _isShutDown() const { return _shutDown.load(); }

    mutable std::mutex _connectionServiceMutex; // guards `_connectionService`; a leaf lock
    std::shared_ptr<libkavro::ConnectionServiceWrapper> _connectionService;
    const std::shared_ptr<libkavro::USBCameraDelegate> _delegate;
    const std::shared_ptr<CameraAccess> _cameraAccess;
    const bool _pollSettings;
    ImageTransfer _imageTransfer;
    std::optional<std::string> _lastSentSettings; // settings thread only
    std::atomic<bool> _connectInProgress{false};
    std::atomic<libkavro::SettingValue> _fileFormat{libkavro::SettingValue{}};
    std::atomic<libkavro::SettingValue> _driveMode{libkavro::SettingValue{}};
    std::atomic<libkavro::SettingValue> _focusMode{libkavro::SettingValue{}};
    std::atomic<bool> _settingsChanged{false};
    // The cached settings a camera event marks for the refresher, by their index in its reads.
    enum CachedSetting : std::size_t {
        FOCUS_MODE_READ,
        DRIVE_MODE_READ,
        FILE_FORMAT_READ
    };
    std::atomic<bool> _hostWantsConnection{false};
    std::atomic<bool> _cameraClaimed{false};
    std::atomic<bool> _cameraAnnounced{false}; // the host was told of the claimed camera ("deviceAdded")
    std::atomic<bool> _shutDown{false};
    std::mutex _connectMutex; // held for a whole connect, so that a retry never replaces another's connection
    std::mutex _retryMutex;   // guards the members below for `_retryWake`; a leaf lock
    std::condition_variable _retryWake;
    std::optional<std::pair<libkavro::USBCameraDelegate::Camera, libkavro::CameraModel>> _retryCamera;
    uint64_t _retryGeneration = 0; // moved on by every removal, shutdown and the service's end: a retry before is void
    bool _retriesStopped = false;
    std::chrono::milliseconds _firstRetryDelay{1000};
    std::chrono::milliseconds _mostRetryDelay{10000};
    const std::shared_ptr<ReportGate> _reportGate = std::make_shared<ReportGate>();
    std::mutex _settingsThreadMutex; // guards `_stopSettingsThread` for `_settingsThreadWake`; a leaf lock
    std::condition_variable _settingsThreadWake;
    bool _stopSettingsThread = false;
    // Reads into the cached settings above; stopped by the destructor once no report can mark it.
    SettingRefresher _refresher;
    // Runs the image transfers' catch-up, once per run of requests; stopped by the destructor after the refresher.
    SettingRefresher _transfers;
    // Tries a camera whose connect failed again; stopped by the destructor once its wait is ended.
    SettingRefresher _connects;
    // Declared last: started when everything it reads exists, and stopped first.
    libkavro::OwnedThread _settingsThread;
};
