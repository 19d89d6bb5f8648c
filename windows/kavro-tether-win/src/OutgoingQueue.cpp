/*
 * Holds messages from many threads in a locked deque until the pipe thread takes them. Sending
 * appends first and then releases a semaphore that serves only as a wake-up: the deque, not the
 * semaphore's count, decides whether a message is there.
 */
#include "OutgoingQueue.h"

#include "DoDozORTable.h"

#include "platform/Synch.h"

OutgoingQueue::~OutgoingQueue() {
    if (const HANDLE semaphore = _semaphore.exchange(nullptr)) {
        CloseHandle(semaphore);
    }
}

void OutgoingQueue::sendToHost(long id, const char* name, DoDozORTable* table) {
    auto message = std::make_unique<OutgoingMessage>();
    message->id = static_cast<std::int32_t>(id);
    message->name = std::make_unique<DoDozORString>(name != nullptr ? name : "");
    if (table != nullptr) {
        message->data = table->copy();
    }
    {
        std::lock_guard lock(_lock);
        _messages.push_back(std::move(message));
    }
    // Released after the push, so a woken thread finds the message. Before createSemaphore the
    // handle is null and the message just stays queued.
    if (const HANDLE semaphore = _semaphore.load()) {
        ReleaseSemaphore(semaphore, 1, nullptr);
    }
}

bool OutgoingQueue::createSemaphore() {
    const HANDLE semaphore = CreateSemaphoreW(nullptr, 0, kSemaphoreMaximum, nullptr);
    _semaphore.store(semaphore);
    return semaphore != nullptr;
}

std::unique_ptr<OutgoingMessage> OutgoingQueue::take() {
    std::lock_guard lock(_lock);
    if (_messages.empty()) {
        return nullptr;
    }
    auto message = std::move(_messages.front());
    _messages.pop_front();
    return message;
}

bool OutgoingQueue::empty() const {
    std::lock_guard lock(_lock);
    return _messages.empty();
}
