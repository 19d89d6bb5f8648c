#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace simcam {

// A latch pair between a test and the camera: the camera, when it reaches the gate, says so and waits until
// the test opens it. Lets a test hold a transaction in the middle without sleeping.
class Gate {
public:
    // Test side.
    void open();
    void waitUntilReached();
    bool waitUntilReached(std::chrono::milliseconds timeout);
    bool reached() const;

    // Camera side: mark reached, then block until opened.
    void pass();

private:
    mutable std::mutex _mutex; // guards _reached and _open
    std::condition_variable _changed;
    bool _reached = false;
    bool _open = false;
};

// One misbehaviour, for the next `times` transactions it is injected for. Apart from `respondWith` and
// `noAnswer`, which replace the operation, the camera runs the operation and then misbehaves as set.
struct Fault {
    // Answer this response code without running the operation (0x2019 busy, 0x2005, 0x2002, ...).
    std::optional<uint16_t> respondWith;
    // Answer nothing at all: no data, no response.
    bool noAnswer = false;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Wait at this gate before answering.
    std::shared_ptr<Gate> gate;
    // Called outside the camera's lock before answering, after `delay` and `gate`: a test moves its own clock by
    // the time this camera takes to answer, so that no real time passes.
    std::function<void()> beforeAnswer;
    // With a gate: wait there only once this many data-in bytes have gone out (all of them, when the data phase is
    // shorter), so that the host holds part of the object while the camera waits; the rest follows the opening.
    std::optional<uint64_t> gateAfterData;
    // Stop sending for `length` once `after` data-in bytes have gone out (all of them, when the data phase is
    // shorter), then send the rest: a camera writing its card, or a link that re-associates, within a data phase.
    struct DataPause {
        uint64_t after = 0;
        std::chrono::milliseconds length{0};
    };
    std::optional<DataPause> pauseInData;
    // Send at most this many data-in bytes, in a container framed for that many (a short dataset).
    std::optional<uint64_t> truncateDataTo;
    // Announce the whole data-in phase but end the transfer after this many bytes; the response follows.
    std::optional<uint64_t> cutDataAfter;
    // Run the operation, send its data phase whole, then answer this response code in place of its own.
    std::optional<uint16_t> responseAfterData;
    // Unplug after this many data-in bytes (0: before the data phase starts); without a data phase, unplug
    // instead of answering. The response is never sent.
    std::optional<uint64_t> unplugAfter;
    // Send the answer (data phase and response) one byte at a time, this far apart, where the carrier can: the
    // network face does; a USB transfer goes whole.
    std::optional<std::chrono::milliseconds> trickle;
    // Run the operation as if its first parameter were this one: the answer describes another property or object
    // than the one asked for.
    std::optional<uint32_t> answerFor;

    // Transactions it lets pass untouched before it acts, so that it lands on, say, the k-th chunk of a
    // download; they do not count against `times`.
    unsigned passFirst = 0;
    unsigned times = 1;

    static Fault respond(uint16_t code, unsigned times = 1) {
        Fault fault;
        fault.respondWith = code;
        fault.times = times;
        return fault;
    }
};

// One event sent over and over, as a camera that reports a change without end.
struct EventFlood {
    uint16_t code = 0;
    std::vector<uint32_t> params;
    unsigned count = 0;
};

// The operation code of faults meant for the next transactions whatever their operation.
constexpr uint16_t AnyOperation = 0;

} // namespace simcam
