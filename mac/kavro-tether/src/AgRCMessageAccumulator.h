#pragma once

#include "CRCMessage.h"
#include "HostMessage.h"

#include "platform/NotificationCenter.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class NSFileHandle;

// Cuts the frames the host writes to standard input out of the byte stream and queues them.
//
// A frame is an int32 length (little-endian), then exactly that many bytes: the int32 request id,
// the name element and the data element. The length alone decides where a frame ends; its body is
// read from a reader bounded to it and bytes left after the data element are skipped.
//
// Guarantees:
// - Every complete frame whose body reads as a message is queued once, in arrival order, and each
//   is followed by its own "messageIsAvailable" on the default centre (object: the accumulator),
//   whichever way the bytes were split across reads.
// - A body that does not read as a message is dropped with a warning; the next frame follows.
// - A length below 4 drops the frame; one above kMaxFrameLength is skipped as its bytes stream in,
//   never buffered. The buffer thus holds at most one frame of kMaxFrameLength bytes and one read.
// - A negative length is logged as an error and ends the input: "readHandleIsFinished" is posted
//   as at the end of input, and nothing more is read.
// - The end of input posts "readHandleIsFinished" once; no read is armed after it.
//
// Thread-safety: the reading side (the read completions, formMessagesWithData) runs on the thread
// of the run loop that armed the first read, the main thread. getNextMessage() and
// addMessageToQueue() may be called from any thread; each waits at most kQueueLockWait for the
// queue's lock.
class AgRCMessageAccumulator {
public:
    static constexpr std::int32_t kMaxFrameLength = HostMessage::kMaxLength;
    static constexpr std::chrono::seconds kQueueLockWait{10};
    static constexpr const char* kMessageIsAvailable = "messageIsAvailable";
    static constexpr const char* kReadHandleIsFinished = "readHandleIsFinished";

    // Starts reading `source` at once; a null source reads nothing (bytes come through
    // formMessagesWithData).
    explicit AgRCMessageAccumulator(std::shared_ptr<NSFileHandle> source);
    ~AgRCMessageAccumulator();
    AgRCMessageAccumulator(const AgRCMessageAccumulator&) = delete;
    AgRCMessageAccumulator& operator=(const AgRCMessageAccumulator&) = delete;

    // The oldest queued message, or null when there is none (or the lock was not had in time).
    std::unique_ptr<CRCMessage> getNextMessage();

    void dataWasRead(const NSNotification& notification);
    void formMessagesWithData(std::span<const std::byte> bytes);
    void addMessageToQueue(std::unique_ptr<CRCMessage> message);

    // Bytes received and not yet consumed.
    std::size_t bufferedByteCount() const { return _accumulatedData.size(); }

private:
    // Consumes what it can from the front of `_accumulatedData`; returns the bytes consumed.
    std::size_t _cutFrames();
    void _finishReading();

    // A lock whose every wait is bounded; made of a mutex and a condition (rather than a timed
    // mutex) so that the thread checker sees its waits.
    class BoundedLock {
    public:
        bool tryLockFor(std::chrono::steady_clock::duration limit);
        void unlock();

    private:
        std::mutex _mutex; // guards `_held`; a leaf lock
        std::condition_variable _released;
        bool _held = false;
    };

    BoundedLock _messageQueueLock; // guards `_waitingMessages`; a leaf lock
    std::deque<std::unique_ptr<CRCMessage>> _waitingMessages;

    // The rest is touched by the reading thread only.
    std::shared_ptr<NSFileHandle> _sourceFileHandle;
    NSNotificationCenter::ObserverId _readObserver = 0;
    std::vector<std::byte> _accumulatedData;
    std::uint64_t _bytesToSkip = 0;    // what is left of a frame above the limit
    std::size_t _awaitedFrameSize = 0; // the whole size of a frame begun in the last pass
    bool _finished = false;
};
