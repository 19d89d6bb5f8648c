#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/PtpHostDevice.h"
#include "platform/UsbBusWatcher.h"

// Our stand-in for the part of ImageCaptureCore the macOS shell uses: a device browser, devices and camera
// devices with their sessions, PTP pass-through of whole generic containers, and PTP events. Devices are found
// on the simulated USB bus (the folder KAVRO_SIM_USB_BUS names, read by the browser) through the bus host side both
// stand-ins share (UsbBusWatcher, PtpHostDevice): each socket there is one device, and the end of its connection is
// the device's removal.
//
// Guarantees:
// - Every delegate call runs on the main run loop, in the order the device's bytes arrived; delegates are held
//   weakly, as the platform holds them.
// - A device that goes away tells its own delegate (`didRemoveDevice`) before the browser's delegate.
// - Opening a session opens the camera's PTP session (OpenSession, transaction 0), then reads its DeviceInfo;
//   the session is open when OpenSession is answered OK (or SessionAlreadyOpen), and the device becomes ready
//   when DeviceInfo is answered.
// - `requestSendPTPCommand` sends the command with the session's next transaction id (the command's own is
//   replaced), and the data phase out, when given, as a data container of the same code and id. Its completion
//   carries the data phase in as one buffer grown as the bytes arrive (a cut transfer gives what arrived) and
//   the response container as received. The buffer comes from the device's pool: once the completion's receivers
//   let go of it, it serves a later data phase; one still held is never filled again. Without an open session, or when
//   the device goes, the command completes at once with an error and no response. Completions are matched to commands
//   by transaction id, so an answer that comes late still completes its own command.
// - Events arrive as whole event containers while a session is open.
//
// Threads: the calls below are made on the main run loop's thread. The browser watches the bus on a thread of
// its own and each device reads its connection on another; both only post to the main run loop.
// Lock order: a device's `_mutex` is a leaf; the browser's `_mutex` is a leaf.

struct NSError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};
using NSErrorPtr = std::shared_ptr<const NSError>;
using NSData = std::vector<uint8_t>;
// Absent when null.
using NSDataPtr = std::shared_ptr<const NSData>;

inline constexpr const char* ICErrorDomain = "com.apple.ImageCaptureCore";
// The error codes of this stand-in.
enum ICReturnCode : long {
    ICReturnSuccess = 0,
    ICReturnSessionNotOpened = -9922,
    ICReturnDeviceFailedToOpenSession = -21454,
    ICReturnDeviceFailedToCloseSession = -21455,
    ICReturnCommunicationErrorDeviceRemoved = -9950,
    ICReturnReceivedUnsolicitedData = -9944,
    ICReturnReceivedIncompleteData = -9945,
};

using ICDeviceTypeMask = uint32_t;
inline constexpr uint32_t ICDeviceTypeCamera = 0x00000001;
inline constexpr uint32_t ICDeviceTypeScanner = 0x00000002;
inline constexpr uint32_t ICDeviceLocationTypeLocal = 0x00000100;
inline constexpr ICDeviceTypeMask ICDeviceTypeMaskCamera = 0x00000001;
inline constexpr ICDeviceTypeMask ICDeviceTypeMaskScanner = 0x00000002;
inline constexpr ICDeviceTypeMask ICDeviceLocationTypeMaskLocal = 0x00000100;

inline constexpr const char* ICCameraDeviceCanAcceptPTPCommands = "ICCameraDeviceCanAcceptPTPCommands";
inline constexpr const char* ICDeviceCanEjectOrDisconnect = "ICDeviceCanEjectOrDisconnect";

class ICDevice;
class ICCameraDevice;
class ICDeviceBrowser;

class ICDeviceDelegate {
public:
    virtual ~ICDeviceDelegate() = default;
    virtual void didRemoveDevice(ICDevice& device) = 0;
    virtual void deviceDidOpenSessionWithError(ICDevice& device, NSErrorPtr error) = 0;
    virtual void deviceDidBecomeReady(ICDevice& device) = 0;
    virtual void deviceDidCloseSessionWithError(ICDevice& device, NSErrorPtr error) = 0;
    virtual void deviceDidEncounterError(ICDevice& device, NSErrorPtr error) = 0;
    virtual void deviceDidReceiveCustomNotification(ICDevice& device, const std::map<std::string, std::string>& info,
                                                    NSDataPtr data) = 0;
};

class ICCameraDeviceDelegate : public ICDeviceDelegate {
public:
    virtual void cameraDeviceDidReceivePTPEvent(ICCameraDevice& camera, NSDataPtr eventData) = 0;
    virtual void deviceDidBecomeReadyWithCompleteContentCatalog(ICCameraDevice& camera) = 0;
};

// The target of `requestSendPTPCommand`'s completion.
class ICPTPCommandDelegate {
public:
    virtual ~ICPTPCommandDelegate() = default;
    virtual void didSendPTPCommand(NSDataPtr command, NSDataPtr inData, NSDataPtr response, NSErrorPtr error,
                                   std::shared_ptr<void> contextInfo) = 0;
};

class ICDeviceBrowserDelegate {
public:
    virtual ~ICDeviceBrowserDelegate() = default;
    virtual void deviceBrowserDidAddDevice(ICDeviceBrowser& browser, std::shared_ptr<ICDevice> device,
                                           bool moreComing) = 0;
    virtual void deviceBrowserDidRemoveDevice(ICDeviceBrowser& browser, std::shared_ptr<ICDevice> device,
                                              bool moreGoing) = 0;
};

// One device on the bus. Camera devices are ICCameraDevice.
class ICDevice : public std::enable_shared_from_this<ICDevice> {
public:
    virtual ~ICDevice();
    ICDevice(const ICDevice&) = delete;
    ICDevice& operator=(const ICDevice&) = delete;

    const std::string& name() const { return _name; }
    uint32_t type() const { return _type; }
    const std::vector<std::string>& capabilities() const { return _capabilities; }
    int32_t usbVendorID() const { return _usbVendorID; }
    int32_t usbProductID() const { return _usbProductID; }
    uint32_t usbLocationID() const { return _usbLocationID; }
    const std::string& persistentIDString() const { return _persistentID; }

    std::shared_ptr<ICDeviceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ICDeviceDelegate> delegate);
    bool hasOpenSession() const;

    void requestOpenSession();
    void requestCloseSession();

protected:
    friend class ICDeviceBrowser;

    ICDevice(std::shared_ptr<PtpHostDevice> host, std::weak_ptr<ICDeviceBrowser> browser);

    // One command this device sent and waits to see answered.
    struct Pending {
        enum class Kind {
            PASS_THROUGH,
            OPEN_SESSION,
            DEVICE_INFO,
            CLOSE_SESSION
        };
        Kind kind = Kind::PASS_THROUGH;
        uint32_t transactionId = 0;
        NSDataPtr command;
        NSDataPtr inData; // the data phase in, once it came
        std::weak_ptr<ICPTPCommandDelegate> delegate;
        std::shared_ptr<void> contextInfo;
        std::optional<uint64_t> announced; // the payload length its data container announced, when it said one
        bool cut = false;                  // the data phase in ended at another length than it announced
    };

    // Sends a command container with the next transaction id; called on the main thread.
    void _send(Pending::Kind kind, uint16_t code, std::vector<uint32_t> params, NSDataPtr command, NSDataPtr outData,
               std::weak_ptr<ICPTPCommandDelegate> delegate, std::shared_ptr<void> contextInfo);
    // Fails a command at once; the completion is posted, never run by the caller.
    void _refuse(Pending pending, NSErrorPtr error);
    void _complete(Pending pending, NSDataPtr response, NSErrorPtr error);
    void _answered(Pending pending, NSDataPtr response);
    // The device went: every command waiting fails; called on the main thread.
    void _gone();
    // Takes the host device's reports from now on.
    void _listen();

    mutable std::mutex _mutex; // guards every member below up to `_host`; a leaf
    std::weak_ptr<ICDeviceDelegate> _delegate;
    enum class Session {
        CLOSED,
        OPENING,
        OPEN
    } _session = Session::CLOSED;
    bool _removed = false;
    std::map<uint32_t, Pending> _pending;

private:
    // Hands the host device's reports to the device it belongs to on the main run loop, in their order. It never
    // holds the device on the reader thread, so the device is never released there.
    class Relay final : public PtpHostDevice::Observer {
    public:
        explicit Relay(std::weak_ptr<ICDevice> device) : _device(std::move(device)) {}
        void dataBegan(uint32_t transactionId, std::optional<uint64_t> announced) override;
        void dataEnded(uint32_t transactionId, PtpDataPool::Buffer data) override;
        void answered(uint32_t transactionId, std::vector<uint8_t> response) override;
        void unsolicited() override;
        void event(std::vector<uint8_t> container) override;
        void lost() override;

    private:
        template <typename Work>
        void _post(Work work);

        const std::weak_ptr<ICDevice> _device;
    };

    const std::weak_ptr<ICDeviceBrowser> _browser;
    std::string _name;
    uint32_t _type = 0;
    std::vector<std::string> _capabilities;
    int32_t _usbVendorID = 0;
    int32_t _usbProductID = 0;
    uint32_t _usbLocationID = 0;
    std::string _persistentID;
    std::shared_ptr<Relay> _relay;
    // The bus connection, shared with the browser's watcher.
    const std::shared_ptr<PtpHostDevice> _host;
};

class ICCameraDevice final : public ICDevice {
public:
    // Sends one PTP command container (and the data phase out when `outData` is given and not empty); the
    // completion comes on the main run loop through `delegate`, with `contextInfo`.
    void requestSendPTPCommand(const NSData& command, NSDataPtr outData, std::weak_ptr<ICPTPCommandDelegate> delegate,
                               std::shared_ptr<void> contextInfo);

private:
    friend class ICDeviceBrowser;
    using ICDevice::ICDevice;
};

// Finds the devices on the bus whose type the mask allows, and reports arrivals and removals to its delegate.
class ICDeviceBrowser : public std::enable_shared_from_this<ICDeviceBrowser> {
public:
    // Always created as a shared object: its devices and posted work refer to it weakly.
    static std::shared_ptr<ICDeviceBrowser> create();
    ~ICDeviceBrowser();
    ICDeviceBrowser(const ICDeviceBrowser&) = delete;
    ICDeviceBrowser& operator=(const ICDeviceBrowser&) = delete;

    std::shared_ptr<ICDeviceBrowserDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ICDeviceBrowserDelegate> delegate);
    ICDeviceTypeMask browsedDeviceTypeMask() const;
    void setBrowsedDeviceTypeMask(ICDeviceTypeMask mask);

    void start();
    void stop();
    bool isBrowsing() const;
    std::vector<std::shared_ptr<ICDevice>> devices() const;

private:
    friend class ICDevice;
    ICDeviceBrowser() = default;

    // A device the watcher found; called on the watcher's thread, which never holds the browser.
    static void _discovered(const std::weak_ptr<ICDeviceBrowser>& browser, const std::shared_ptr<PtpHostDevice>& host);
    // A device found; called on the main thread.
    void _found(std::shared_ptr<ICDevice> device);
    // The device's connection ended; called on the main thread.
    void _lost(const std::shared_ptr<ICDevice>& device);

    mutable std::mutex _mutex; // guards every member below; a leaf
    std::weak_ptr<ICDeviceBrowserDelegate> _delegate;
    ICDeviceTypeMask _mask = ICDeviceTypeMaskCamera | ICDeviceLocationTypeMaskLocal;
    bool _browsing = false;
    std::vector<std::shared_ptr<ICDevice>> _devices;
    // Watches the bus while browsing; made by `start` for the folder the environment names, stopped by `stop` and the
    // destructor. Taken only by `start`, `stop` and the destructor, on the thread that owns the browser.
    std::unique_ptr<UsbBusWatcher> _watcher;
};
