#include "support/ScriptedTransport.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace kavro_test {

void ScriptedTransport::feed(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex);
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
}

void ScriptedTransport::reset() {
    std::lock_guard lock(mutex);
    incoming.clear();
    empty = Failure{0, 0};
    sendFailures.clear();
    sends.clear();
    sendCalls = 0;
    timeoutMs.reset();
}

void ScriptedTransport::whenEmpty(Failure failure) {
    std::lock_guard lock(mutex);
    empty = failure;
}

void ScriptedTransport::failSend(size_t call, Failure failure) {
    std::lock_guard lock(mutex);
    sendFailures.emplace_back(call, failure);
}

std::vector<std::vector<uint8_t>> ScriptedTransport::sent() const {
    std::lock_guard lock(mutex);
    return sends;
}

std::optional<int64_t> ScriptedTransport::receiveTimeoutMs() const {
    std::lock_guard lock(mutex);
    return timeoutMs;
}

size_t ScriptedTransport::unreadBytes() const {
    std::lock_guard lock(mutex);
    return incoming.size();
}

void ScriptedTransport::setReceiveTimeout(int64_t timeout) {
    std::lock_guard lock(mutex);
    timeoutMs = timeout;
}

int64_t ScriptedTransport::send(const uint8_t* data, uint32_t length) {
    std::lock_guard lock(mutex);
    const size_t call = sendCalls++;
    for (const auto& [failing, failure] : sendFailures) {
        if (failing != call) continue;
        errno = failure.error;
        return failure.result;
    }
    sends.emplace_back(data, data + length);
    return length;
}

int64_t ScriptedTransport::receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) {
    std::lock_guard lock(mutex);
    const size_t count = std::min<size_t>(length, incoming.size());
    std::copy_n(incoming.begin(), count, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(count));
    if (recorder) recorder->write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(count));
    if (count > 0 || length == 0) return static_cast<int64_t>(count);
    errno = empty.error;
    return empty.result;
}

} // namespace kavro_test
