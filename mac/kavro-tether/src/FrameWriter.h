#pragma once

#include "DoDozOR.h"
#include "HostLink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DoDozORTable;
class NSFileHandle;

// Writes messages to the host as frames: an int32 length of what follows, the int32 id, the name
// element and the data element (a nil element when there is none).
//
// Guarantees:
// - Each frame is assembled whole in one buffer and written under one lock, short writes
//   continued, so frames from different threads never interleave. When sendMessage returns, the
//   frame has been handed to the output (or dropped, as below).
// - A message that cannot be encoded (too large to count) is logged and not sent.
// - When the output fails (EPIPE: the host has gone), the failure is logged once and every later
//   frame is dropped silently; the process goes on until its input ends.
//
// It is the program's host link: SendMessageToClient reaches it through `sendToHost`.
//
// Thread-safety: sendMessage and sendToHost may be called from any thread.
class FrameWriter final : public HostLink {
public:
    explicit FrameWriter(std::shared_ptr<NSFileHandle> output);
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // sendMessage:withId:data:
    void sendMessage(const DoDozOR& name, std::int32_t id, const DoDozOR* data);

    // The core's message (SendMessageToClient): logged at debug with its table, then sent as above.
    void sendToHost(long id, const char* name, DoDozORTable* table) override;

    // The whole frame of one message; throws std::length_error when it cannot be counted.
    static std::vector<std::byte> frameOf(const DoDozOR& name, std::int32_t id, const DoDozOR* data);

private:
    std::shared_ptr<NSFileHandle> _output;
    std::mutex _writerLock; // guards the writes to `_output` and `_outputFailed`; a leaf lock
    bool _outputFailed = false;
};

// An element's own encoding (its kind, then its body).
std::vector<std::byte> luaTableElementToNSData(const DoDozOR& element);
