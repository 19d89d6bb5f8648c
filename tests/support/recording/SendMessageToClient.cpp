/*
 * Replaces sending to a client by keeping each message in one process-wide list that tests can
 * read, empty or wait on. Senders on other threads append under the recorder's mutex and then wake
 * the waiters. Readers get copies, so they examine messages without holding the lock.
 */
#include "SendMessageToClient.h"

#include "DoDozORTable.h"
#include "support/RecordedMessages.h"

#include <condition_variable>
#include <mutex>

namespace kavro_test {

namespace {

struct Recorder {
    std::mutex mutex; // guards `messages`; a leaf lock
    std::condition_variable added;
    std::vector<RecordedMessage> messages;
};

Recorder& recorder() {
    static Recorder instance;
    return instance;
}

} // namespace

const DoDozOR* RecordedMessage::element(const std::string& key) const {
    // A null payload or one that is not a table gives null here, which `text` turns into an empty
    // string and `number` into -1.
    const auto* table = dynamic_cast<const DoDozORTable*>(payload.get());
    return table ? table->elementForKey(key) : nullptr;
}

std::string RecordedMessage::text(const std::string& key) const {
    const DoDozOR* value = element(key);
    return value ? std::string(*value) : std::string();
}

double RecordedMessage::number(const std::string& key) const {
    const DoDozOR* value = element(key);
    return value ? double(*value) : -1.0;
}

std::vector<RecordedMessage> recordedMessages::all() {
    std::lock_guard lock(recorder().mutex);
    return recorder().messages;
}

std::vector<std::string> recordedMessages::names() {
    std::vector<std::string> names;
    for (const auto& message : all()) names.push_back(message.name);
    return names;
}

void recordedMessages::clear() {
    std::lock_guard lock(recorder().mutex);
    recorder().messages.clear();
}

bool recordedMessages::waitForCount(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(recorder().mutex);
    // Counts everything recorded since the last `clear`, so messages that came before the call
    // count too and may end the wait at once.
    return recorder().added.wait_for(lock, limit, [&] { return recorder().messages.size() >= count; });
}

} // namespace kavro_test

void SendMessageToClient(long id, const char* name, DoDozORTable* table) {
    // The table is copied before the lock is taken, which keeps the mutex a leaf lock and leaves
    // the caller's table out of the record.
    kavro_test::RecordedMessage message{id, name, table ? std::shared_ptr<const DoDozOR>(table->copy()) : nullptr};
    auto& recorder = kavro_test::recorder();
    {
        std::lock_guard lock(recorder.mutex);
        recorder.messages.push_back(std::move(message));
    }
    recorder.added.notify_all();
}
