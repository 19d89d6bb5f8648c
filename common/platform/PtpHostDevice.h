#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/PtpDataPool.h"
#include "simbus/BusClient.h"

// What a device announced itself as on the simulated USB bus.
struct UsbDeviceDescription {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string productName;
    uint32_t locationId = 0;
    std::string devicePath;
    bool camera = true; // a camera, or another kind of device
    bool ptp = true;    // it speaks PTP on a still-image interface
};

// The head of a PTP generic container: length, type (1 command, 2 data, 3 response, 4 event), code, transaction id.
struct PtpContainerHead {
    static constexpr uint16_t Command = 1;
    static constexpr uint16_t Data = 2;
    static constexpr uint16_t Response = 3;
    static constexpr uint16_t Event = 4;

    uint32_t length = 0;
    uint16_t type = 0;
    uint16_t code = 0;
    uint32_t transactionId = 0;
};
// The head of the container in `bytes`; none when they hold no container head.
std::optional<PtpContainerHead> ptpContainerHead(std::span<const uint8_t> bytes);
// The parameters after the head of a command, response or event container, as far as the bytes and the container's
// length go (at most five); empty for bytes that hold no container.
std::vector<uint32_t> ptpContainerParams(std::span<const uint8_t> bytes);
// A command container.
std::vector<uint8_t> ptpCommandContainer(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params);

// One PTP device on the simulated USB bus, as a host sees it: the host side both platform stand-ins share. It numbers
// the transactions, sends command and data-out containers, sorts what comes back (a data phase in, a response, an
// event) to the transaction it answers, and reports the device's loss.
//
// Guarantees:
// - Transaction ids count up from the last session opening (which takes id 0); `open` reserves the next one before
//   anything is sent, so an answer can never come for an id the caller does not know yet.
// - A data phase in is kept per transaction in a buffer of the device's pool (PtpDataPool), grown as its bytes arrive;
//   the length its container announces reserves address space (at most MaxDataReservation), so pages are committed
//   only as bytes arrive and a large object is never held twice while it grows. A data phase sent again replaces the
//   first. The buffer goes to the observer whole; once its holder lets go it serves a later large data phase, and
//   when the connection ends the pool lets its idle buffers go.
// - Reports reach the observer in the order the device's bytes arrived, on the device's reader thread, outside every
//   lock of this object: `dataBegan`, `dataArrived` per piece and `dataEnded` for a data phase in (a cut transfer ends
//   with what came), then `answered` once with the response (bytes that are no container answer the oldest open
//   transaction), which closes the transaction. An abandoned transaction gets no further report. Events are whole
//   interrupt transfers (at most MaxSmallTransfer bytes kept).
// - `lost` comes exactly once, last, when the connection ends (unplugged, broken, or `close`); open transactions
//   then end without an answer, and `open` refuses from then on.
//
// Threads: every member may be called from any thread, also from the observer. The observer is held weakly and
// locked for each report; whoever owns it must keep the device itself owned elsewhere while reports can come (as
// UsbBusWatcher does until the loss has been reported), so the reader thread never lets go of the device's last
// owner. `_mutex` guards the transactions and the transfer under way; it is a leaf, never held
// while the observer runs or a send blocks. The device is made, started and finally released by UsbBusWatcher's
// thread or another host thread, never by its own reader thread.
class PtpHostDevice {
public:
    static constexpr size_t MaxSmallTransfer = 1024;
    static constexpr uint64_t MaxDataReservation = uint64_t{1} << 30;

    class Observer {
    public:
        virtual ~Observer() = default;
        // The data phase in of `transactionId` began; the payload length its container announces (none when it says
        // the length is unknown).
        virtual void dataBegan(uint32_t, std::optional<uint64_t>) {}
        // More bytes of it came.
        virtual void dataArrived(uint32_t) {}
        // The data phase in ended; `data` holds every byte that came and returns to the pool when it ends.
        virtual void dataEnded(uint32_t, PtpDataPool::Buffer) {}
        // The response container, as it came; the transaction is closed.
        virtual void answered(uint32_t transactionId, std::vector<uint8_t> response) = 0;
        // Bulk-in bytes that answer no open transaction.
        virtual void unsolicited() {}
        virtual void event(std::vector<uint8_t> container) = 0;
        virtual void lost() = 0;
    };

    ~PtpHostDevice();
    PtpHostDevice(const PtpHostDevice&) = delete;
    PtpHostDevice& operator=(const PtpHostDevice&) = delete;

    const UsbDeviceDescription& description() const { return _description; }
    const std::filesystem::path& socketPath() const { return _client->path(); }

    void setObserver(std::weak_ptr<Observer> observer);

    // Reserves the next transaction id (0 for a session's opening, which restarts the count); none once lost.
    std::optional<uint32_t> open(bool opensSession = false);
    // Opens `transactionId` again to ask the same command once more; false once lost.
    bool reopen(uint32_t transactionId);
    // Sends the command container of an open transaction: built, or given whole (its transaction id is replaced).
    // False when the connection has gone.
    bool sendCommand(uint32_t transactionId, uint16_t code, std::span<const uint32_t> params);
    bool sendCommand(uint32_t transactionId, std::span<const uint8_t> container);
    // Sends the data phase out of an open transaction as one data container.
    bool sendData(uint32_t transactionId, uint16_t code, std::span<const uint8_t> bytes);
    // The pool the data phases in are kept in.
    const PtpDataPool& dataPool() const { return *_pool; }
    // Forgets an open transaction: what still comes for it is dropped.
    void abandon(uint32_t transactionId);
    bool isLost() const;
    // Ends the connection; `lost` follows on the reader thread.
    void close();

private:
    friend class UsbBusWatcher;

    explicit PtpHostDevice(std::unique_ptr<simcam::bus::BusClient> client);
    // Starts the reader; `onLost` runs on it after the observer heard of the loss.
    void _start(std::function<void()> onLost);
    // The observer has returned from `lost`: nothing of the reader holds anything of the device's users.
    bool _lossReported() const;

    class Reader final : public simcam::bus::BusClient::Listener {
    public:
        explicit Reader(PtpHostDevice& device) : _device(device) {}
        void transferPiece(simcam::bus::Pipe pipe, std::span<const uint8_t> bytes) override {
            _device._transferPiece(pipe, bytes);
        }
        void transferEnd(simcam::bus::Pipe pipe) override { _device._transferEnd(pipe); }
        void disconnected() override { _device._disconnected(); }

    private:
        PtpHostDevice& _device;
    };

    void _transferPiece(simcam::bus::Pipe pipe, std::span<const uint8_t> bytes);
    void _transferEnd(simcam::bus::Pipe pipe);
    void _disconnected();
    std::shared_ptr<Observer> _observer() const;

    const UsbDeviceDescription _description;
    const std::shared_ptr<PtpDataPool> _pool = PtpDataPool::create(MaxDataReservation);

    mutable std::mutex _mutex; // guards every member below up to `_reader`; a leaf
    std::weak_ptr<Observer> _observerRef;
    bool _lost = false;
    bool _lossReportDone = false;
    uint32_t _nextTransactionId = 0;
    // The open transactions, each with its data phase in as it grows (none before it began).
    std::map<uint32_t, std::optional<PtpDataPool::Buffer>> _open;
    // The bulk-in transfer under way: its header so far, then where its payload goes.
    std::vector<uint8_t> _bulkHeader;
    std::optional<uint32_t> _bulkData; // the open transaction whose data phase this is
    std::vector<uint8_t> _bulkSmall;   // a response (or anything else small) as it came
    bool _bulkDiscard = false;
    std::vector<uint8_t> _interrupt;
    std::function<void()> _onLost;

    Reader _reader{*this};
    // Declared last: its reader thread ends before anything it calls into goes.
    std::unique_ptr<simcam::bus::BusClient> _client;
};
