/*
 * Stands in for the host end of the link: one process-wide recorder takes each message from
 * whichever thread sends it, appends it to a list under a mutex and wakes waiters. The free
 * functions read, clear or wait on that list under the same mutex. The message accessors then work
 * on a returned copy and take no lock.
 */
#include "support/RecordedMessages.h"

#include "DoDozORTable.h"
#include "HostLink.h"

#include <condition_variable>
#include <mutex>

namespace kavro_test {

namespace {

struct Recorder final : HostLink {
    std::mutex mutex; // guards `messages`; a leaf lock
    std::condition_variable added;
    std::vector<RecordedMessage> messages;

    void sendToHost(long id, const char* name, DoDozORTable* table) override {
        // The payload is copied before the lock is taken, so the mutex covers just the append.
        RecordedMessage message{id, name, table ? std::shared_ptr<const DoDozOR>(table->copy()) : nullptr};
        {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(message));
        }
        added.notify_all();
    }
};

Recorder& recorder() {
    // Installed once and never removed: a late message from a core still shutting down is recorded, not dropped.
    static const std::shared_ptr<Recorder> instance = [] {
        auto made = std::make_shared<Recorder>();
        installHostLink(made);
        return made;
    }();
    return *instance;
}

} // namespace

// A null payload and a payload that is not a table both fail the cast, so either reads as an
// absent element.
const DoDozOR* RecordedMessage::element(const std::string& key) const {
    const auto* table = dynamic_cast<const DoDozORTable*>(payload.get());
    return table ? table->elementForKey(key) : nullptr;
}

std::string RecordedMessage::text(const std::string& key) const {
    const DoDozOR* value = element(key);
    return value ? std::string(*value) : std::string();
}

// An absent element reads as -1.0, as a stored -1 would; `element` tells the two apart.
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

// Messages recorded since the last `clear` count too, so the call returns at once when enough are
// already there.
bool recordedMessages::waitForCount(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(recorder().mutex);
    return recorder().added.wait_for(lock, limit, [&] { return recorder().messages.size() >= count; });
}

} // namespace kavro_test
