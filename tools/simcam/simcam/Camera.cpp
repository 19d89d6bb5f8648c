/*
 * Runs the transactions of a simulated PTP camera: bytes enter through `receive`, the request is
 * settled under `_mutex`, and the resulting Answer is sent through the sink after the lock is
 * released. `_runLocked` picks the fault and calls the operation's handler; `_send` then works
 * through the delays, the gate and the data phase before the response and its events. The camera
 * may be unplugged in between, so sending checks `_plugged` again. Methods ending in `Locked`
 * expect the caller to hold `_mutex`. It is not recursive, so a handler works on the state it is
 * given and must not call back into the camera.
 */
#include "simcam/Camera.h"

#include <algorithm>
#include <thread>

namespace simcam {

namespace {

// The data phase goes out in chunks of this size, so an object is never held whole.
constexpr size_t DataChunkSize = 256 * 1024;

} // namespace

Camera::Camera() {
    addStandardOperations(_operations);
    // Points into this very object, which holds because a Camera can be neither copied nor moved.
    // Operations registered or removed later show through the same pointer.
    _state.operations = &_operations;
}

void Camera::setDeviceInfo(DeviceInfo info) {
    std::lock_guard lock(_mutex);
    _state.deviceInfo = std::move(info);
}

void Camera::addProperty(PropertyDesc property) {
    std::lock_guard lock(_mutex);
    // Read before the move below, since the moved-from property can no longer be relied on for its
    // key. A property with the same code is replaced.
    const uint16_t code = property.code;
    _state.properties.insert_or_assign(code, std::move(property));
}

void Camera::addStorage(StorageInfo storage) {
    std::lock_guard lock(_mutex);
    _state.storages.push_back(std::move(storage));
}

uint32_t Camera::addObject(ObjectEntry object) {
    std::lock_guard lock(_mutex);
    ++_state.version;
    // Handle 0 means "none given". The next one follows the highest in the map, so gaps are not
    // filled: with objects 1 and 5 the new handle is 6. A handle given by the caller replaces any
    // object already stored under it.
    if (object.handle == 0) object.handle = _state.objects.empty() ? 1 : _state.objects.rbegin()->first + 1;
    const uint32_t handle = object.handle;
    _state.objects.insert_or_assign(handle, std::move(object));
    return handle;
}

void Camera::update(const std::function<void(CameraState&)>& change) {
    std::vector<Container> events;
    {
        std::lock_guard lock(_mutex);
        ++_state.version;
        change(_state);
        // Taken out under the same lock that ran `change`, so no other thread can send these
        // events a second time. They are delivered only after the lock is gone, because the
        // receivers may call the camera.
        events.swap(_state.pendingEvents);
        for (const auto& event : events) _recordLocked(LogEntry::Direction::OUT, event);
    }
    _emitEvents(events);
}

CameraState Camera::snapshot() const {
    std::lock_guard lock(_mutex);
    CameraState copy = _state;
    copy.operations = nullptr; // the table belongs to the camera, not to the copy
    return copy;
}

void Camera::registerOperation(OperationSpec spec) {
    std::lock_guard lock(_mutex);
    _operations.add(std::move(spec));
}

void Camera::removeOperation(uint16_t code) {
    std::lock_guard lock(_mutex);
    _operations.remove(code);
}

void Camera::injectFault(uint16_t operationCode, Fault fault) {
    // `_takeFaultLocked` counts `times` down and removes the fault on reaching zero; one queued
    // with zero would step past that and never be removed.
    if (fault.times == 0) return;
    std::lock_guard lock(_mutex);
    _faults[operationCode].push_back(std::move(fault));
}

void Camera::clearFaults() {
    std::lock_guard lock(_mutex);
    _faults.clear();
}

void Camera::checkTransactionIds(bool on) {
    std::lock_guard lock(_mutex);
    _checkTransactionIds = on;
}

void Camera::setEventFunction(EventFunction function) {
    std::lock_guard lock(_mutex);
    _eventFunction = std::move(function);
}

void Camera::raiseEvent(uint16_t code, std::vector<uint32_t> params, uint32_t transactionId) {
    Container event = Container::event(code, transactionId, params);
    {
        std::lock_guard lock(_mutex);
        if (!_plugged) return;
        _recordLocked(LogEntry::Direction::OUT, event);
    }
    _emitEvents({event});
}

void Camera::raiseEvents(const EventFlood& flood) {
    // Each event takes the lock and checks the plug for itself, so unplugging in the middle of a
    // flood stops the rest of it.
    for (unsigned i = 0; i < flood.count; ++i) raiseEvent(flood.code, flood.params);
}

void Camera::setUnplugFunction(UnplugFunction function) {
    std::lock_guard lock(_mutex);
    _unplugFunction = std::move(function);
}

Camera::OutletId Camera::openOutlet(EventFunction events, UnplugFunction unplugged) {
    std::lock_guard lock(_mutex);
    // Ids count up and are not reused, so closing an outlet twice finds nothing the second time
    // and cannot hit a newer one.
    const OutletId id = _nextOutlet++;
    _outlets.emplace(id, std::make_shared<Outlet>(Outlet{std::move(events), std::move(unplugged)}));
    return id;
}

void Camera::closeOutlet(OutletId id) {
    std::unique_lock lock(_mutex);
    const auto found = _outlets.find(id);
    if (found == _outlets.end()) return;
    const std::shared_ptr<Outlet> outlet = found->second;
    _outlets.erase(found);
    // The outlet left the map above, so no new call can start and the count can only fall. The
    // local shared pointer keeps the outlet alive for the test, and waiting releases the lock that
    // a finishing call needs to count itself out.
    _outletCallEnded.wait(lock, [&outlet] { return outlet->calls == 0; });
}

void Camera::_callOutlets(const std::function<void(const Outlet&)>& call) {
    std::vector<std::shared_ptr<Outlet>> outlets;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [id, outlet] : _outlets) {
            // Every outlet is counted before the first is called, so `closeOutlet` also waits for
            // a call that is still queued behind other outlets' calls.
            ++outlet->calls;
            outlets.push_back(outlet);
        }
    }
    for (const auto& outlet : outlets) {
        struct Ended { // counts the call out however it ends
            Camera& camera;
            Outlet& outlet;
            ~Ended() {
                {
                    std::lock_guard lock(camera._mutex);
                    --outlet.calls;
                }
                camera._outletCallEnded.notify_all();
            }
        } ended{*this, *outlet};
        call(*outlet);
    }
}

void Camera::unplug() {
    UnplugFunction notify;
    {
        std::lock_guard lock(_mutex);
        // A second unplug does nothing, so the unplug functions run once per unplugging even when
        // two threads race here.
        if (!_plugged) return;
        _plugged = false;
        _state.sessionId.reset();
        _awaitingData.reset();
        _lastTransactionId.reset();
        notify = _unplugFunction;
    }
    if (notify) notify();
    _callOutlets([](const Outlet& outlet) {
        if (outlet.unplugged) outlet.unplugged();
    });
}

void Camera::endSession() {
    std::lock_guard lock(_mutex);
    _state.sessionId.reset();
    // A command still waiting for its data goes with the session; otherwise a data container from
    // the next host with the same code and id could complete it.
    _awaitingData.reset();
    _lastTransactionId.reset();
}

void Camera::plugIn() {
    std::lock_guard lock(_mutex);
    _plugged = true;
}

void Camera::abandonAnswers() {
    std::vector<std::shared_ptr<Gate>> held;
    {
        std::lock_guard lock(_mutex);
        // Counting and copying the held gates happen under one lock, matching `_passGate`: an
        // answer is either in this list and gets opened, or sees the changed count and does not
        // wait.
        ++_abandonedAnswers;
        held = _heldAnswers;
    }
    for (const auto& gate : held) gate->open();
}

bool Camera::isPlugged() const {
    std::lock_guard lock(_mutex);
    return _plugged;
}

std::vector<LogEntry> Camera::log() const {
    std::lock_guard lock(_mutex);
    return _log;
}

std::vector<Container> Camera::received() const {
    std::lock_guard lock(_mutex);
    std::vector<Container> containers;
    for (const auto& entry : _log) {
        if (entry.direction == LogEntry::Direction::IN && entry.error.empty()) containers.push_back(entry.container);
    }
    return containers;
}

void Camera::clearLog() {
    std::lock_guard lock(_mutex);
    _log.clear();
}

void Camera::setLogKept(bool kept) {
    std::lock_guard lock(_mutex);
    _logKept = kept;
}

std::optional<uint32_t> Camera::sessionId() const {
    std::lock_guard lock(_mutex);
    return _state.sessionId;
}

void Camera::receive(std::span<const uint8_t> containerBytes, ContainerSink& out) {
    Answer answer;
    {
        std::lock_guard lock(_mutex);
        if (!_plugged) return;
        Container container;
        try {
            container = Container::decode(containerBytes);
        } catch (const DecodeError& error) {
            // Undecodable bytes leave `_awaitingData` alone, so the proper data container may
            // still follow.
            _refuseLocked(containerBytes, error.what());
            return;
        }
        LogEntry* entry = _recordLocked(LogEntry::Direction::IN, container, container.payload.size());
        Request request;
        if (container.type == ContainerType::COMMAND) {
            if (_awaitingData) _noteLocked(entry, "command while the previous one waits for its data");
            // The newer command wins: the waiting one is dropped unanswered, and this one runs as
            // usual although its log entry carries a note. `received` leaves that entry out, since
            // it skips entries with an error.
            _awaitingData.reset();
            request = Request{container.code, container.transactionId, {}, {}};
            try {
                request.params = container.params();
            } catch (const DecodeError& error) {
                _noteLocked(entry, error.what());
                return;
            }
            const OperationSpec* spec = _operations.find(request.code);
            // Nothing is answered yet; the request waits for a data container with the same code
            // and transaction id. An unknown operation has no spec and is therefore run, and
            // refused, at once.
            if (spec && spec->dataOut) {
                _awaitingData = std::move(request);
                return;
            }
            answer = _runLocked(std::move(request), spec, entry);
        } else if (container.type == ContainerType::DATA && _awaitingData &&
                   _awaitingData->transactionId == container.transactionId && _awaitingData->code == container.code) {
            request = std::move(*_awaitingData);
            // Moving from the optional does not empty it, so without this reset a repeated data
            // container would match again.
            _awaitingData.reset();
            request.dataOut = std::move(container.payload);
            if (entry) entry->container.payload = request.dataOut;
            // Looked up again rather than kept from the command, because the table may have
            // changed between the two containers. An operation removed meanwhile gives null and is
            // answered OperationNotSupported.
            const OperationSpec* spec = _operations.find(request.code);
            answer = _runLocked(std::move(request), spec, entry);
        } else {
            _noteLocked(entry, "unexpected " + std::string(containerTypeName(container.type)) + " container");
            return;
        }
    }
    _send(std::move(answer), out);
}

Camera::Answer Camera::_runLocked(Request request, const OperationSpec* spec, LogEntry* entry) {
    Answer answer;
    answer.transactionId = request.transactionId;
    answer.operationCode = request.code;
    // OpenSession stands outside any session (a new host sends it with its own first id): it is answered as a camera
    // answers it, SessionAlreadyOpen while one is open, and its id starts the count the camera then expects.
    if (request.code != op::OpenSession && !_transactionIdAcceptableLocked(request.transactionId)) {
        // Returns before a fault is taken and before the last id is updated. After id 7 answered
        // OK, a command with id 9 is refused, uses up no fault, and the camera still expects 8.
        answer.reply = Reply::error(rc::InvalidTransactionID);
        return answer;
    }
    if (auto fault = _takeFaultLocked(request.code)) answer.fault = std::move(*fault);

    // The order decides which cause wins: a scripted silence or response code comes before the
    // checks for support and session, and in both cases the handler does not run, so the model
    // stays as it was.
    if (answer.fault.noAnswer) {
        answer.silent = true;
    } else if (answer.fault.respondWith) {
        answer.reply = Reply::error(*answer.fault.respondWith);
    } else if (!spec) {
        answer.reply = Reply::error(rc::OperationNotSupported);
    } else if (spec->needsSession && !_state.sessionId) {
        answer.reply = Reply::error(rc::SessionNotOpen);
    } else {
        try {
            ++_state.version;
            if (answer.fault.answerFor && !request.params.empty()) request.params.front() = *answer.fault.answerFor;
            answer.reply = spec->handler(_state, request);
        } catch (const std::exception& error) { // a broken script must not break the bus
            _noteLocked(entry, std::string("handler failed: ") + error.what());
            answer.reply = Reply::error(rc::GeneralError);
        }
        // Replaces only the code: the handler has already changed the model, and any data it
        // returned is still sent first.
        if (answer.fault.responseAfterData) answer.reply.code = *answer.fault.responseAfterData;
    }

    if (request.code == op::CloseSession && answer.reply.code == rc::OK) {
        _lastTransactionId.reset();
    } else if (_state.sessionId) {
        // The session is tested after the handler, so a successful OpenSession already counts:
        // opened with id 5, the next command must carry 6. A silent answer counts as not OK, which
        // lets the host repeat its id.
        _lastTransactionId = request.transactionId;
        _lastAnswerOk = answer.reply.code == rc::OK && !answer.silent;
    }
    answer.events.swap(_state.pendingEvents);
    answer.abandonedBefore = _abandonedAnswers;
    return answer;
}

std::optional<Fault> Camera::_takeFaultLocked(uint16_t operationCode) {
    for (uint16_t key : {operationCode, AnyOperation}) {
        auto found = _faults.find(key);
        if (found == _faults.end() || found->second.empty()) continue;
        // A fault still letting commands pass also ends the search, so a fault for any operation
        // behind it is not tried. With `passFirst` 2 and `times` 1, the first two commands go
        // through, the third gets the fault, and then it is gone.
        if (found->second.front().passFirst > 0) {
            --found->second.front().passFirst;
            return std::nullopt;
        }
        Fault fault = found->second.front();
        if (--found->second.front().times == 0) found->second.pop_front();
        return fault;
    }
    return std::nullopt;
}

bool Camera::_transactionIdAcceptableLocked(uint32_t transactionId) const {
    if (!_checkTransactionIds || !_state.sessionId || !_lastTransactionId) return true;
    return transactionId == *_lastTransactionId + 1 || (transactionId == *_lastTransactionId && !_lastAnswerOk);
}

LogEntry* Camera::_recordLocked(LogEntry::Direction direction, const Container& container, uint64_t payloadSize) {
    if (!_logKept) return nullptr; // nor a copy of a payload nobody will read
    // The pointer is into the vector, so it must be used before anything else is recorded; callers
    // do so without releasing the lock.
    return &_log.emplace_back(LogEntry{direction, container, payloadSize, {}});
}

void Camera::_noteLocked(LogEntry* entry, std::string error) {
    if (entry) entry->error = std::move(error);
}

void Camera::_refuseLocked(std::span<const uint8_t> bytes, std::string reason) {
    if (!_logKept) return;
    LogEntry entry;
    // There is no decoded container to log, so the raw bytes stand in as the payload.
    entry.container.payload.assign(bytes.begin(), bytes.end());
    entry.payloadSize = bytes.size();
    entry.error = std::move(reason);
    _log.push_back(std::move(entry));
}

void Camera::_passGate(const Answer& answer) {
    const auto& gate = answer.fault.gate;
    {
        std::lock_guard lock(_mutex);
        // A count rather than a flag: only answers settled before the host gave up skip the gate,
        // while later commands carry the new count and wait.
        if (_abandonedAnswers != answer.abandonedBefore) return;
        _heldAnswers.push_back(gate);
    }
    // Waits without the lock, or `abandonAnswers` could never get in to open the gate.
    gate->pass();
    std::lock_guard lock(_mutex);
    // Several answers may wait at one gate, each with its own entry, so exactly one is removed.
    _heldAnswers.erase(std::find(_heldAnswers.begin(), _heldAnswers.end(), gate));
}

void Camera::_send(Answer answer, ContainerSink& out) {
    if (answer.fault.delay.count() > 0) std::this_thread::sleep_for(answer.fault.delay);
    // The gate is passed once: inside the data phase when an offset is set and there is data to
    // send, otherwise here. An answer without data therefore waits here even when an offset is
    // set.
    const bool heldInData = answer.fault.gateAfterData && answer.reply.data && !answer.silent;
    if (answer.fault.gate && !heldInData) _passGate(answer);
    if (answer.fault.beforeAnswer) answer.fault.beforeAnswer();
    // Checked only now, so a silent answer still goes through its delay, its gate and
    // `beforeAnswer`.
    if (answer.silent) return;
    if (answer.fault.trickle) out.trickle(*answer.fault.trickle);
    if (!_sendData(answer, out)) return;
    if (answer.fault.unplugAfter) { // no data phase to break: the camera goes before it answers
        unplug();
        return;
    }
    const Container response = Container::response(answer.reply.code, answer.transactionId, answer.reply.params);
    {
        std::lock_guard lock(_mutex);
        // The delay, the gate or the data phase may have lasted long enough for an unplug. The
        // response and its events are logged together before sending, so a host that has the
        // response finds it in the log.
        if (!_plugged) return;
        _recordLocked(LogEntry::Direction::OUT, response);
        for (const auto& event : answer.events) _recordLocked(LogEntry::Direction::OUT, event);
    }
    sendContainer(out, response);
    _emitEvents(answer.events);
}

bool Camera::_sendData(const Answer& answer, ContainerSink& out) {
    if (!answer.reply.data) return true;
    const DataIn& data = *answer.reply.data;
    const Fault& fault = answer.fault;
    // `announced` is the length the header claims, `limit` what really goes out. With 1000 bytes,
    // `truncateDataTo` 600 and `cutDataAfter` 200, the header says 600 and 200 bytes follow.
    const uint64_t announced = std::min(data.size, fault.truncateDataTo.value_or(data.size));
    uint64_t limit = std::min(announced, fault.cutDataAfter.value_or(announced));
    if (fault.unplugAfter) limit = std::min(limit, *fault.unplugAfter);

    // Unplugging after zero bytes must come before the header, which would otherwise still reach
    // the host.
    if (fault.unplugAfter == 0u) {
        unplug();
        return false;
    }
    const auto header =
        ContainerHeader::forPayload(ContainerType::DATA, answer.operationCode, answer.transactionId, announced);
    {
        std::lock_guard lock(_mutex);
        if (!_plugged) return false;
        _recordLocked(LogEntry::Direction::OUT,
                      Container{ContainerType::DATA, answer.operationCode, answer.transactionId, {}}, limit);
    }
    out.begin(header);
    // Where the data phase waits at the fault's gate: past its end when it does not.
    const uint64_t holdAt = fault.gate && fault.gateAfterData ? std::min(*fault.gateAfterData, limit) : limit + 1;
    // `limit + 1` is never reached, as `sent` stops at `limit`; an offset beyond the end is pulled
    // back to it, so the wait still happens, after the last byte.
    const uint64_t pauseAt = fault.pauseInData ? std::min(fault.pauseInData->after, limit) : limit + 1;
    // Kept per serving thread: a fresh chunk's first touch of its pages would cost more than filling it.
    thread_local std::vector<uint8_t> chunk;
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(limit, DataChunkSize)));
    for (uint64_t sent = 0;;) {
        if (sent == holdAt) _passGate(answer);
        if (sent == pauseAt) std::this_thread::sleep_for(fault.pauseInData->length);
        if (sent == limit) break;
        // Pieces are shortened to land exactly on the hold and pause offsets, which are tested by
        // equality. With limit 600000 and a hold at 300000, the pieces are 262144 and 37856, then
        // the gate, then 262144 and 37856 again.
        uint64_t next = std::min<uint64_t>(limit - sent, chunk.size());
        if (sent < holdAt) next = std::min(next, holdAt - sent);
        if (sent < pauseAt) next = std::min(next, pauseAt - sent);
        std::span<uint8_t> piece(chunk.data(), static_cast<size_t>(next));
        data.fill(sent, piece);
        out.write(piece);
        sent += next;
    }
    // Leaves without `out.end()`, and false tells `_send` to give no response.
    if (fault.unplugAfter) {
        unplug();
        return false;
    }
    out.end();
    return true;
}

void Camera::_emitEvents(const std::vector<Container>& events) {
    if (events.empty()) return;
    EventFunction function;
    {
        std::lock_guard lock(_mutex);
        // Copied so that it can be called without the lock, and so that replacing it meanwhile
        // does not destroy the function being run.
        function = _eventFunction;
    }
    if (function) {
        for (const auto& event : events) function(event);
    }
    _callOutlets([&events](const Outlet& outlet) {
        if (!outlet.events) return;
        for (const auto& event : events) outlet.events(event);
    });
}

} // namespace simcam
