#pragma once

#include "DoDozOR.h"
#include "HostLink.h"

#include "platform/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class DoDozORTable;

// One message waiting for the pipe thread: its id, its name as a string element, and its data (a deep copy of the
// sender's table, or none).
struct OutgoingMessage {
    std::int32_t id = 0;
    std::unique_ptr<DoDozOR> name;
    std::unique_ptr<DoDozOR> data;
};

// The program's host link as the core sees it: SendMessageToClient copies each message into this queue, and the pipe
// thread writes them to the host.
//
// Guarantees:
// - Messages are taken in the order they were queued; each is taken once. The queue owns a message until it is
//   taken; messages still queued when the process ends are never written.
// - sendToHost copies the table before it returns, so the caller may delete it at once.
// - Each queued message releases the outgoing semaphore once, once the semaphore exists (createSemaphore); messages
//   queued before are only queued. A release beyond the semaphore's maximum fails and is ignored: the message stays
//   queued and the pipe thread finds it on a later pass.
//
// Thread-safety: sendToHost may be called from any thread (the pipe thread, the browse and settings threads, the
// transport's event threads); take and empty from the pipe thread. The lock is held only to append or remove.
class OutgoingQueue final : public HostLink {
public:
    static constexpr LONG kSemaphoreMaximum = 99999;

    OutgoingQueue() = default;
    ~OutgoingQueue() override;
    OutgoingQueue(const OutgoingQueue&) = delete;
    OutgoingQueue& operator=(const OutgoingQueue&) = delete;

    void sendToHost(long id, const char* name, DoDozORTable* table) override;

    // Creates the outgoing semaphore (count 0); false when it cannot be made. Called once, before the pipe thread.
    bool createSemaphore();
    HANDLE semaphore() const { return _semaphore.load(); }

    // The oldest message, or null when the queue is empty.
    std::unique_ptr<OutgoingMessage> take();
    bool empty() const;

private:
    mutable std::mutex _lock; // guards `_messages`; a leaf lock
    std::deque<std::unique_ptr<OutgoingMessage>> _messages;
    std::atomic<HANDLE> _semaphore{nullptr};
};
