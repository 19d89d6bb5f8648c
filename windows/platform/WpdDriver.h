#pragma once

// The stand-in's Portable Devices driver: one per PTP device on the simulated USB bus, speaking PTP through the bus
// host side, and the process-wide list of those devices. Used by the stand-in's sources only; the shell sees the
// platform's interfaces (platform/PortableDeviceApi.h).

#include "platform/ComObjects.h"
#include "platform/PortableDeviceApi.h"
#include "platform/PtpHostDevice.h"
#include "platform/UsbBusWatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace winplatform {

// What a driver knows of one client (an opened IPortableDevice): how often it cancelled.
struct WpdClient {
    std::atomic<uint64_t> cancels{0};
};

// The driver of one device: the PTP session, one vendor-extension transaction at a time (whichever client sends it),
// and the event callbacks registered with it.
//
// Threads: commands block their caller; the bus reader thread reports into the driver and wakes them; events go to
// the stand-in's event thread. `_mutex` guards every member below it; a leaf, never held while a callback runs or a
// send blocks. The driver stays owned by WpdBus until its device's loss has been reported, so the reader thread never
// releases it.
class WpdDriver final : public PtpHostDevice::Observer {
public:
    explicit WpdDriver(std::shared_ptr<PtpHostDevice> host);

    const std::shared_ptr<PtpHostDevice>& host() const { return _host; }
    const std::u16string& id() const { return _id; }
    const std::u16string& friendlyName() const { return _friendlyName; }
    bool present() const;

    // Opens the PTP session unless it is open already.
    HRESULT open(const WpdClient& client);
    // One vendor-extension command; fills `results`. A failed HRESULT fails the SendCommand call itself.
    HRESULT command(const WpdClient& client, uint64_t cancelsAtStart, IPortableDeviceValues& parameters,
                    IPortableDeviceValues& results);
    // Wakes every waiting command, so that one whose client cancelled ends.
    void wake();

    // The cookie of a new registration.
    std::u16string advise(IPortableDeviceEventCallback* callback, const void* client);
    bool unadvise(std::u16string_view cookie);
    void unadviseAll(const void* client);

    // PtpHostDevice::Observer
    void dataBegan(uint32_t transactionId, std::optional<uint64_t> announced) override;
    void dataEnded(uint32_t transactionId, PtpDataPool::Buffer data) override;
    void answered(uint32_t transactionId, std::vector<uint8_t> response) override;
    void event(std::vector<uint8_t> container) override;
    void lost() override;

private:
    // One vendor-extension transaction, from its execute command to its end.
    struct Transfer {
        std::u16string context;
        uint32_t transactionId = 0;
        uint16_t code = 0;
        std::vector<uint32_t> params;
        bool dataBegan = false;
        std::optional<uint64_t> announced;
        bool dataEnded = false;
        PtpDataPool::Buffer data; // back to the device's pool when its last holder lets go
        std::optional<std::vector<uint8_t>> response;
    };

    HRESULT _execute(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels,
                     IPortableDeviceValues& parameters, IPortableDeviceValues& results, bool writes);
    HRESULT _read(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels,
                  IPortableDeviceValues& parameters, IPortableDeviceValues& results);
    HRESULT _write(std::unique_lock<std::mutex>& lock, IPortableDeviceValues& parameters,
                   IPortableDeviceValues& results, DWORD shortBy);
    HRESULT _end(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels,
                 IPortableDeviceValues& parameters, IPortableDeviceValues& results);
    // The transfer the parameters' context names; null when none does.
    Transfer* _transferOf(IPortableDeviceValues& parameters);
    // Waits until `ready`; fails when the device went or the client cancelled.
    template <typename Ready>
    HRESULT _wait(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels, Ready ready);
    void _deliver(const GUID& event, const std::vector<uint32_t>& params);

    const std::shared_ptr<PtpHostDevice> _host;
    const std::u16string _id;
    const std::u16string _friendlyName;

    mutable std::mutex _mutex; // guards every member below; a leaf
    std::condition_variable _changed;
    bool _lost = false;
    bool _sessionOpen = false;
    std::optional<uint32_t> _sessionOpening;
    std::optional<std::vector<uint8_t>> _sessionAnswer;
    std::optional<Transfer> _transfer;
    uint64_t _nextContext = 1;
    struct Registration {
        ComPtr<IPortableDeviceEventCallback> callback;
        const void* client = nullptr;
    };
    std::map<std::u16string, Registration> _registrations;
    uint64_t _nextCookie = 1;
};

// The PTP devices on the bus the environment names: made with the first device manager, replaced when the folder
// changes, and kept while a manager or device holds it.
class WpdBus {
public:
    // The bus of the folder KAVRO_SIM_USB_BUS names now; its devices present now are known when it returns.
    static std::shared_ptr<WpdBus> current();

    explicit WpdBus(std::filesystem::path folder);
    // Ends its devices' connections and waits for their readers' loss reports before the drivers go: a reader in the
    // middle of a report holds the driver, which owns the device, and must never be left its last owner. Not to be
    // run on a device's reader thread.
    ~WpdBus();
    WpdBus(const WpdBus&) = delete;
    WpdBus& operator=(const WpdBus&) = delete;
    const std::filesystem::path& folder() const { return _watcher.folder(); }
    // The drivers of the devices present, in the order they were found.
    std::vector<std::shared_ptr<WpdDriver>> drivers() const;
    std::shared_ptr<WpdDriver> find(std::u16string_view id) const;

private:
    mutable std::mutex _mutex; // guards `_drivers`; a leaf
    std::vector<std::shared_ptr<WpdDriver>> _drivers;
    // Declared last: its thread, which calls into the members above, ends first.
    UsbBusWatcher _watcher;
};

// The most events that wait for the event thread; a camera's event past it is dropped.
inline constexpr std::size_t kWpdEventQueueLimit = 1024;
// Delivers an event to a callback on the stand-in's event thread, after every event posted before it; a `droppable`
// one (a camera's, not a device's removal) is dropped when `kWpdEventQueueLimit` events wait already.
void postWpdEvent(ComPtr<IPortableDeviceEventCallback> callback, ComPtr<IPortableDeviceValues> values, bool droppable);
// The camera events dropped so far, for tests.
std::size_t wpdEventsDropped();

// What tests script and read (platform/PortableDeviceApi.h): the next fault that fits a command (0: an open), and the
// journal of commands, kept only while a test's WpdCommandRecording lives.
std::optional<WpdFault> takeWpdFault(DWORD command);
void addWpdFault(WpdFault fault);
void clearWpdFaultList();
bool wpdCommandsRecorded();
void recordWpdCommand(WpdCommandRecord record);
std::vector<WpdCommandRecord> takeWpdCommandRecords();
void startWpdCommandRecord();
void endWpdCommandRecord();

} // namespace winplatform
