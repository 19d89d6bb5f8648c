/*
 * Cuts the byte stream of a file handle into frames, a 4-byte length followed by a body, and
 * queues the messages read from them. A completed background read reaches dataWasRead, which
 * passes the bytes to formMessagesWithData and then asks for the next read. Bytes that do not yet
 * complete a frame wait in _accumulatedData, while getNextMessage hands out queued messages in
 * order of arrival. An empty read or a negative length ends reading for good.
 */
#include "AgRCMessageAccumulator.h"

#include "HostMessage.h"
#include "ShellLog.h"

#include "platform/FileHandle.h"

#include <algorithm>
#include <utility>

namespace {

// Little-endian and signed: the hex bytes 10 00 00 00 give 16, FF FF FF FF give -1.
std::int32_t lengthAt(const std::byte* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

AgRCMessageAccumulator::AgRCMessageAccumulator(std::shared_ptr<NSFileHandle> source)
    : _sourceFileHandle(std::move(source)) {
    if (!_sourceFileHandle) {
        return;
    }
    // Registered before the first read is requested, so its completion cannot go unnoticed. The
    // observer holds a plain this, which is why the destructor has to remove it.
    _readObserver = NSNotificationCenter::defaultCenter().addObserver(
        NSFileHandleReadCompletionNotification, _sourceFileHandle.get(),
        [this](const NSNotification& notification) { dataWasRead(notification); });
    _sourceFileHandle->readInBackgroundAndNotify();
}

AgRCMessageAccumulator::~AgRCMessageAccumulator() {
    if (_readObserver != 0) {
        NSNotificationCenter::defaultCenter().removeObserver(_readObserver);
    }
}

// Null means either an empty queue or a lock not obtained within kQueueLockWait; the caller cannot
// tell which.
std::unique_ptr<CRCMessage> AgRCMessageAccumulator::getNextMessage() {
    if (!_messageQueueLock.tryLockFor(kQueueLockWait)) {
        return nullptr;
    }
    std::unique_ptr<CRCMessage> message;
    if (!_waitingMessages.empty()) {
        message = std::move(_waitingMessages.front());
        _waitingMessages.pop_front();
    }
    _messageQueueLock.unlock();
    return message;
}

void AgRCMessageAccumulator::dataWasRead(const NSNotification& notification) {
    const auto* data = std::any_cast<std::vector<std::byte>>(&notification.userInfo);
    if (data == nullptr || data->empty()) {
        shellLogger()->debug("AgRCMessageAccumulator: dataWasRead - we received a 0-length NSData from our pipe, so we "
                             "are not renewing our background read.");
        _finishReading();
        return;
    }
    shellLogger()->debug("AgRCMessageAccumulator: received message of length {}", data->size());
    formMessagesWithData(*data);
    // Forming messages may have met a negative length, after which no further read is requested.
    if (!_finished) {
        _sourceFileHandle->readInBackgroundAndNotify();
    }
}

void AgRCMessageAccumulator::formMessagesWithData(std::span<const std::byte> bytes) {
    if (_finished) {
        return;
    }
    if (_bytesToSkip > 0) {
        // An oversized frame's bytes are dropped as they come, without passing through the buffer.
        const auto skipped = std::min<std::uint64_t>(_bytesToSkip, bytes.size());
        _bytesToSkip -= skipped;
        bytes = bytes.subspan(static_cast<std::size_t>(skipped));
    }
    _accumulatedData.insert(_accumulatedData.end(), bytes.begin(), bytes.end());
    const std::size_t consumed = _cutFrames();
    if (_finished) {
        _accumulatedData.clear();
        return;
    }
    // Erased once, after _cutFrames has returned, because that method works on a span into this
    // buffer.
    _accumulatedData.erase(_accumulatedData.begin(), _accumulatedData.begin() + static_cast<std::ptrdiff_t>(consumed));
    // Room for the whole of a frame that has begun (bounded by the limit), so that a large one is
    // not copied again each time the buffer would grow.
    _accumulatedData.reserve(std::exchange(_awaitedFrameSize, 0));
}

std::size_t AgRCMessageAccumulator::_cutFrames() {
    const std::span<const std::byte> buffer(_accumulatedData);
    std::size_t consumed = 0;
    while (!_finished) {
        if (_bytesToSkip > 0) {
            const auto skipped = std::min<std::uint64_t>(_bytesToSkip, buffer.size() - consumed);
            _bytesToSkip -= skipped;
            consumed += static_cast<std::size_t>(skipped);
            // The buffered bytes are used up here, so the buffer ends up empty and
            // formMessagesWithData can take the rest of the skip straight from the next bytes.
            if (_bytesToSkip > 0) {
                break;
            }
        }
        if (buffer.size() - consumed < 4) {
            break;
        }
        const std::int32_t length = lengthAt(buffer.data() + consumed);
        // Without a usable length the start of the next frame is unknown, so reading stops; an
        // oversized length still tells where to resume.
        if (length < 0) {
            shellLogger()->error("AgRCMessageAccumulator: frame length {} is negative; no more requests are read",
                                 length);
            _finishReading();
            break;
        }
        if (length > kMaxFrameLength) {
            shellLogger()->warn("AgRCMessageAccumulator: skipping a frame of length {} above the limit of {} bytes",
                                length, kMaxFrameLength);
            consumed += 4;
            _bytesToSkip = static_cast<std::uint64_t>(length);
            continue;
        }
        const std::size_t frameSize = 4 + static_cast<std::size_t>(length);
        if (buffer.size() - consumed < frameSize) {
            // Example: length 10 makes a frame of 14 bytes; with 9 of them buffered, none is
            // consumed and formMessagesWithData reserves room for 14.
            _awaitedFrameSize = frameSize;
            break;
        }
        const auto body = buffer.subspan(consumed + 4, static_cast<std::size_t>(length));
        // Moved past the frame before the body is looked at, so a dropped frame does not hold up
        // the ones behind it.
        consumed += frameSize;
        if (length < 4) {
            shellLogger()->warn("AgRCMessageAccumulator: dropping a frame of length {}, too short for a request id",
                                length);
            continue;
        }
        HostByteReader reader(body);
        HostMessage read;
        try {
            read = HostMessage::read(reader);
        } catch (const HostStreamError& error) {
            shellLogger()->warn("AgRCMessageAccumulator: dropping a frame of length {} that holds no message: {}",
                                length, error.what());
            continue;
        }
        auto message = std::make_unique<CRCMessage>();
        message->id = read.id;
        message->name = std::move(read.name);
        message->data = std::move(read.payload);
        message->length = length;
        shellLogger()->debug("queueing received message {}", message->nameText());
        addMessageToQueue(std::move(message));
    }
    return consumed;
}

void AgRCMessageAccumulator::addMessageToQueue(std::unique_ptr<CRCMessage> message) {
    if (!_messageQueueLock.tryLockFor(kQueueLockWait)) {
        shellLogger()->warn("AgRemoteCommunicationMac: addMessageToQueue: Message is being lost because we timed "
                            "out waiting for the queue lock!");
        return;
    }
    _waitingMessages.push_back(std::move(message)); // may throw only std::bad_alloc, which ends the program
    // Released before the notification, so an observer that calls getNextMessage at once does not
    // wait on this thread.
    _messageQueueLock.unlock();
    NSNotificationCenter::defaultCenter().postNotificationName(kMessageIsAvailable, this);
}

void AgRCMessageAccumulator::_finishReading() {
    if (_finished) {
        return;
    }
    // Set before the notification, so a nested or repeated call posts nothing more.
    _finished = true;
    NSNotificationCenter::defaultCenter().postNotificationName(kReadHandleIsFinished, this);
}

// The lock itself is the _held flag; _mutex is held just long enough to look at or change it,
// which allows a wait with a time limit. After true the caller must call unlock, after false it
// must not.
bool AgRCMessageAccumulator::BoundedLock::tryLockFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(_mutex);
    if (!_released.wait_for(lock, limit, [this] { return !_held; })) {
        return false;
    }
    _held = true;
    return true;
}

void AgRCMessageAccumulator::BoundedLock::unlock() {
    {
        std::lock_guard lock(_mutex);
        _held = false;
    }
    // Waking one waiter is enough, since just one can take the lock.
    _released.notify_one();
}
