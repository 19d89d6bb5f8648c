#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simbus/Container.h"
#include "simcam/Faults.h"
#include "simcam/Model.h"
#include "simcam/Operations.h"
#include "simcam/Sink.h"

namespace simcam {

// One container the camera received or sent, in the order they passed.
struct LogEntry {
    enum class Direction {
        IN,
        OUT
    };

    Direction direction = Direction::IN;
    // A data-in phase the camera sent is kept without its payload; `payloadSize` says how much went out.
    Container container;
    uint64_t payloadSize = 0;
    // Set for received bytes that were no acceptable container: why they were refused.
    std::string error;
};

// A simulated PTP camera on a USB still-image interface: whole containers in (one per bulk-out transfer),
// containers out through a ContainerSink (bulk-in) and an event function (the interrupt pipe). Tests script
// its model, its operations and its faults; a bus socket or an in-process USB delegate carries its bytes.
//
// Guarantees:
// - A command container (followed by its data container when the operation takes a data-out phase) runs one
//   transaction. The camera answers on the sink given with the container that completed the request: at most
//   one data-in container, then one response, before `receive` returns, unless a fault says otherwise.
//   Events a handler raises follow the response.
// - Every container received, and every container sent, is recorded in order (data-in without its payload).
// - Within a session a command's transaction id must be the previous one plus 1, or repeat the previous one
//   after an answer other than OK (a retry); otherwise the answer is InvalidTransactionID. Outside a session
//   transaction ids are not checked, nor OpenSession's: a host that comes after another (a restarted program) is
//   answered SessionAlreadyOpen while the session is open, and its ids count on from its OpenSession's.
// - Bytes that are no acceptable container, and containers out of order, are recorded with the reason and get
//   no answer, as a device stalls its pipe.
// - While unplugged the camera takes nothing and sends nothing.
// - A handler that throws is answered with GeneralError, its reason recorded with the command.
//
// Threads: every member may be called from any thread. `_mutex` guards the model, the session, the log, the
// faults and the outlets; handlers run under it. Delays, gates, the data phase and the calls of the sink, the
// event function, the unplug function and the outlets run outside it, so those may call back into the camera.
// Transactions of two hosts at once are not separated: one host at a time, as on a USB interface.
class Camera {
public:
    using EventFunction = std::function<void(const Container&)>;
    using UnplugFunction = std::function<void()>;

    // A camera with the standard operations, no storage, no object and no property, plugged in.
    Camera();

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Scripting.
    void setDeviceInfo(DeviceInfo info);
    void addProperty(PropertyDesc property);
    void addStorage(StorageInfo storage);
    // Returns the object's handle: its own, or the next free one when it has none.
    uint32_t addObject(ObjectEntry object);
    // Changes the model under the camera's lock; events queued by `change` are sent afterwards.
    void update(const std::function<void(CameraState&)>& change);
    CameraState snapshot() const;
    void registerOperation(OperationSpec spec);
    // The camera neither lists nor answers the operation any more (OperationNotSupported).
    void removeOperation(uint16_t code);
    // Faults for one operation code, or for any (AnyOperation); those for the code come first, each in the
    // order injected.
    void injectFault(uint16_t operationCode, Fault fault);
    void clearFaults();
    // Transaction-id checking in a session; on by default.
    void checkTransactionIds(bool on);

    // Events: the function gets every event container the camera sends.
    void setEventFunction(EventFunction function);
    void raiseEvent(uint16_t code, std::vector<uint32_t> params = {}, uint32_t transactionId = 0);
    // The flood's event, `count` times in a row.
    void raiseEvents(const EventFlood& flood);

    // Plugging: unplugging ends the session and calls the unplug function on the unplugging thread.
    void setUnplugFunction(UnplugFunction function);

    // Outlets: the faces the camera is served through (the bus socket, the network) each get every event it sends
    // and its unplugging, after the event and unplug functions, so that one camera may be reached several ways.
    // Called outside the camera's lock, on the thread that sends or unplugs.
    using OutletId = uint64_t;
    OutletId openOutlet(EventFunction events, UnplugFunction unplugged);
    // Once it returns, the outlet is called no more and no call to it still runs; so it must not be called from
    // the outlet's own functions.
    void closeOutlet(OutletId id);
    void unplug();
    void plugIn();
    // The host's connection has ended, and its session with it (as on a network camera, where the session lives
    // in the connection); the model stays.
    void endSession();
    // The host has stopped waiting for the answers under way (its transport disconnected, as a real host abandons
    // a transfer): one held at a gate goes on at once, and one that reaches its gate later passes it, so that the
    // host's thread the camera runs on in process gets back. The gates are opened. Answers to later commands wait
    // at their gates as before.
    void abandonAnswers();
    bool isPlugged() const;

    // The host side: one whole container per call.
    void receive(std::span<const uint8_t> containerBytes, ContainerSink& out);

    std::vector<LogEntry> log() const;
    // The containers the camera accepted from the host, in order.
    std::vector<Container> received() const;
    void clearLog();
    // False: containers are no longer recorded (a benchmark's millions of transactions would fill the log), nor
    // refusals and errors; the camera answers as it does with its log kept.
    void setLogKept(bool kept);
    std::optional<uint32_t> sessionId() const;

private:
    // What a transaction answers, settled under the lock and sent after it.
    struct Answer {
        Reply reply;
        uint32_t transactionId = 0;
        uint16_t operationCode = 0;
        Fault fault;
        bool silent = false;
        uint64_t abandonedBefore = 0; // `_abandonedAnswers` when the command came
        std::vector<Container> events;
    };

    // `entry` is the command's or data phase's log entry, null while the log is off.
    Answer _runLocked(Request request, const OperationSpec* spec, LogEntry* entry);
    std::optional<Fault> _takeFaultLocked(uint16_t operationCode);
    bool _transactionIdAcceptableLocked(uint32_t transactionId) const;
    // The entry made, valid until the next one; null while the log is off.
    LogEntry* _recordLocked(LogEntry::Direction direction, const Container& container, uint64_t payloadSize = 0);
    void _noteLocked(LogEntry* entry, std::string error);
    void _refuseLocked(std::span<const uint8_t> bytes, std::string reason);
    void _send(Answer answer, ContainerSink& out);
    // Waits at the answer's gate, unless the host abandoned its answers since the command came.
    void _passGate(const Answer& answer);
    // Sends the data phase; false when the camera was unplugged in it.
    bool _sendData(const Answer& answer, ContainerSink& out);
    void _emitEvents(const std::vector<Container>& events);

    struct Outlet {
        EventFunction events;
        UnplugFunction unplugged;
        unsigned calls = 0; // running now; guarded by `_mutex`
    };
    // Calls `call` on every open outlet outside the lock, counting the calls so that `closeOutlet` can wait.
    void _callOutlets(const std::function<void(const Outlet&)>& call);

    mutable std::mutex _mutex; // guards every member below; never held while a sink or callback runs
    OperationTable _operations;
    CameraState _state;
    std::map<uint16_t, std::deque<Fault>> _faults;
    std::vector<LogEntry> _log;
    bool _logKept = true;
    std::optional<Request> _awaitingData;
    std::optional<uint32_t> _lastTransactionId;
    bool _lastAnswerOk = true;
    bool _checkTransactionIds = true;
    bool _plugged = true;
    EventFunction _eventFunction;
    UnplugFunction _unplugFunction;
    std::map<OutletId, std::shared_ptr<Outlet>> _outlets;
    OutletId _nextOutlet = 1;
    std::condition_variable _outletCallEnded;
    uint64_t _abandonedAnswers = 0;                  // counts `abandonAnswers`
    std::vector<std::shared_ptr<Gate>> _heldAnswers; // the gates answers wait at now, one entry per answer
};

} // namespace simcam
