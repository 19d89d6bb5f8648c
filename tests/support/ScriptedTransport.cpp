/*
 * An in-memory transport that plays the far end from a script. Receives take fed bytes first, then
 * pieces pulled from an optional source, and report the configured failure once neither gives
 * anything. Sends are recorded one entry per call, except those chosen to fail. One mutex guards
 * all the state, so a test may feed and inspect while another thread does the transfers.
 */
#include "support/ScriptedTransport.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace kavro_test {

void ScriptedTransport::feed(std::span<const uint8_t> bytes) {
    std::lock_guard lock(_mutex);
    _incoming.insert(_incoming.end(), bytes.begin(), bytes.end());
}

// The source is called with the mutex held, so other calls on the transport wait until it returns.
void ScriptedTransport::feedFrom(std::function<std::vector<uint8_t>()> source) {
    std::lock_guard lock(_mutex);
    _source = std::move(source);
}

uint64_t ScriptedTransport::bytesReceived() const {
    std::lock_guard lock(_mutex);
    return _received;
}

// Counts just the calls that delivered at least one byte.
size_t ScriptedTransport::receiveSomeCalls() const {
    std::lock_guard lock(_mutex);
    return _someCalls;
}

void ScriptedTransport::receiveAtMost(size_t bytes) {
    std::lock_guard lock(_mutex);
    _atMost = bytes;
}

void ScriptedTransport::reset() {
    std::lock_guard lock(_mutex);
    _someCalls = 0;
    _atMost = 0;
    _incoming.clear();
    _source = nullptr;
    _piece.clear();
    _pieceAt = 0;
    _received = 0;
    // After a reset, a receive that finds nothing returns 0 and sets errno to 0.
    _empty = Failure{0, 0};
    _sendFailures.clear();
    _sends.clear();
    _sendCalls = 0;
    _timeoutMs.reset();
}

void ScriptedTransport::whenEmpty(Failure failure) {
    std::lock_guard lock(_mutex);
    _empty = failure;
}

// `call` counts from 0 since the last reset, failed sends included. After `failSend(1, ...)` the
// first send is recorded, the second fails and the third is recorded.
void ScriptedTransport::failSend(size_t call, Failure failure) {
    std::lock_guard lock(_mutex);
    _sendFailures.emplace_back(call, failure);
}

std::vector<std::vector<uint8_t>> ScriptedTransport::sent() const {
    std::lock_guard lock(_mutex);
    return _sends;
}

std::optional<int64_t> ScriptedTransport::receiveTimeoutMs() const {
    std::lock_guard lock(_mutex);
    return _timeoutMs;
}

// Covers fed bytes only, not the unread rest of a piece taken from the source.
size_t ScriptedTransport::unreadBytes() const {
    std::lock_guard lock(_mutex);
    return _incoming.size();
}

// The value is only stored for tests to read; no receive waits on it.
void ScriptedTransport::setReceiveTimeout(int64_t timeout) {
    std::lock_guard lock(_mutex);
    _timeoutMs = timeout;
}

int64_t ScriptedTransport::send(const uint8_t* data, uint32_t length) {
    std::lock_guard lock(_mutex);
    const size_t call = _sendCalls++;
    for (const auto& [failing, failure] : _sendFailures) {
        if (failing != call) continue;
        errno = failure.error;
        return failure.result;
    }
    _sends.emplace_back(data, data + length);
    return length;
}

int64_t ScriptedTransport::receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) {
    std::lock_guard lock(_mutex);
    return _receiveLocked(buffer, length, false, recorder);
}

int64_t ScriptedTransport::receiveSome(uint8_t* buffer, uint32_t capacity) {
    std::lock_guard lock(_mutex);
    const int64_t count =
        _receiveLocked(buffer, _atMost > 0 ? std::min<size_t>(capacity, _atMost) : capacity, true, nullptr);
    if (count > 0) ++_someCalls;
    return count;
}

// Called with the mutex held. With 4 bytes fed, a source of 3-byte pieces and a length of 10, a
// plain receive gathers 4 + 3 + 3 bytes, while a `some` receive returns the first 4 at once.
int64_t ScriptedTransport::_receiveLocked(uint8_t* buffer, size_t length, bool some, std::ofstream* recorder) {
    size_t count = std::min<size_t>(length, _incoming.size());
    std::copy_n(_incoming.begin(), count, buffer);
    _incoming.erase(_incoming.begin(), _incoming.begin() + static_cast<std::ptrdiff_t>(count));
    while (count < length && _source && !(some && count > 0)) {
        // A piece larger than the request is kept for later: of 8 bytes, a request for 5 leaves 3,
        // which go out before the source is asked again.
        if (_pieceAt == _piece.size()) {
            _piece = _source();
            _pieceAt = 0;
            // An empty piece ends this receive only; the next one asks the source again.
            if (_piece.empty()) break;
        }
        const size_t size = std::min<size_t>(length - count, _piece.size() - _pieceAt);
        std::copy_n(_piece.begin() + static_cast<std::ptrdiff_t>(_pieceAt), size, buffer + count);
        _pieceAt += size;
        count += size;
    }
    _received += count;
    if (recorder) recorder->write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(count));
    // A short count is returned as it is, and the failure waits for a receive that gets nothing. A
    // request for zero bytes returns 0 and leaves errno alone.
    if (count > 0 || length == 0) return static_cast<int64_t>(count);
    errno = _empty.error;
    return _empty.result;
}

} // namespace kavro_test
