#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "simbus/Container.h"

namespace simcam {

// The camera's bulk-in pipe: what the camera sends, one container per transfer. A transfer starts with the
// container's header, carries its payload in one or more chunks, and ends with `end` (the short packet that
// closes a USB transfer). A broken transfer ends early: after fewer payload bytes than the header announced,
// or, when the camera is unplugged, without `end`.
class ContainerSink {
public:
    virtual ~ContainerSink() = default;
    virtual void begin(const ContainerHeader& header) = 0;
    virtual void write(std::span<const uint8_t> payload) = 0;
    virtual void end() = 0;
    // The containers of the answer that follows go out one byte at a time, `gap` apart, where the carrier can; by
    // default they go whole.
    virtual void trickle(std::chrono::milliseconds gap) { (void)gap; }
};

void sendContainer(ContainerSink& sink, const Container& container);

// Keeps every transfer whole, for tests that look at what the camera sent.
class CollectingSink final : public ContainerSink {
public:
    struct Transfer {
        ContainerHeader header;
        std::vector<uint8_t> payload;
        bool ended = false;
    };

    void begin(const ContainerHeader& header) override { transfers.push_back(Transfer{header, {}, false}); }
    void write(std::span<const uint8_t> payload) override {
        transfers.back().payload.insert(transfers.back().payload.end(), payload.begin(), payload.end());
    }
    void end() override { transfers.back().ended = true; }

    std::vector<Transfer> transfers;
};

} // namespace simcam
