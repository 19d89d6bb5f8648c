/*
 * Turns messages for the host into length-prefixed frames and writes them to one output handle.
 * sendToHost wraps the name in an element and calls sendMessage, which has frameOf build the bytes
 * and then writes them under the lock. The failure flag shares that lock, so a thread that waited
 * behind a failed write sees it and writes nothing.
 */
#include "FrameWriter.h"

#include "DoDozORTable.h"
#include "HostMessage.h"
#include "ShellLog.h"

#include "platform/FileHandle.h"

#include <cstring>
#include <limits>
#include <stdexcept>

FrameWriter::FrameWriter(std::shared_ptr<NSFileHandle> output) : _output(std::move(output)) {}

std::vector<std::byte> FrameWriter::frameOf(const DoDozOR& name, std::int32_t id, const DoDozOR* data) {
    // Four bytes are held for the length, known only once the body stands behind them: a body of
    // 30 bytes gives a frame of 34 and a length of 30.
    std::vector<std::byte> frame(4);
    HostMessage::write(frame, id, name, data);
    const std::size_t length = frame.size() - 4;
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("frame too large to count");
    }
    std::vector<std::byte> lengthBytes;
    HostByteWriter(lengthBytes).writeInt32(static_cast<std::int32_t>(length));
    std::memcpy(frame.data(), lengthBytes.data(), 4);
    return frame;
}

void FrameWriter::sendMessage(const DoDozOR& name, std::int32_t id, const DoDozOR* data) {
    std::vector<std::byte> frame;
    try {
        frame = frameOf(name, id, data);
    } catch (const std::exception& error) {
        shellLogger()->error("TetherTask: message {} {} not sent: {}", id, std::string(name), error.what());
        return;
    }
    // Encoding is over before the lock is taken, so a large table holds up no other thread; frames
    // go out in the order the lock is won.
    std::lock_guard lock(_writerLock);
    if (_outputFailed) {
        return;
    }
    if (const int error = _output->writeData(frame); error != 0) {
        // Stays set for good: a failed write may have left part of a frame behind, and the host
        // would take later bytes for its rest.
        _outputFailed = true;
        shellLogger()->error("TetherTask: the host no longer reads our output ({}); messages to it are dropped",
                             std::strerror(error));
    }
}

std::vector<std::byte> luaTableElementToNSData(const DoDozOR& element) {
    std::vector<std::byte> bytes;
    HostByteWriter writer(bytes);
    element.writeToStream(writer);
    return bytes;
}

void FrameWriter::sendToHost(long id, const char* name, DoDozORTable* table) {
    const auto log = shellLogger();
    if (log->should_log(spdlog::level::debug)) {
        log->debug("TetherTask: sending {} {} message to vuvadodar [{}]", id, name,
                   table != nullptr ? table->dumpToString() : std::string());
    }
    const DoDozORString nameElement(name);
    sendMessage(nameElement, static_cast<std::int32_t>(id), table);
}
