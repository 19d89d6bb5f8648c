#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One posted notification: a name, the object it concerns (compared by address only) and any
// payload the poster attaches.
struct NSNotification {
    std::string name;
    const void* object = nullptr;
    std::any userInfo;
};

// Delivers notifications to the observers registered for them.
//
// Guarantees:
// - A notification is delivered on the thread that posts it, synchronously: every matching
//   observer has run when postNotification returns, in the order the observers were added.
// - An observer matches when its name is absent or equal, and its object is null or the same
//   address.
// - An observer removed on the thread that posts (also from inside a delivery) is not called again,
//   not even for the notification under way; one removed from another thread may still finish a
//   delivery already begun there.
// - Observers may add or remove observers and post from inside a delivery.
//
// Thread-safety: every operation may be called from any thread; no lock is held while an observer
// runs.
class NSNotificationCenter {
public:
    using ObserverId = std::uint64_t;
    using Handler = std::function<void(const NSNotification&)>;

    NSNotificationCenter() = default;
    NSNotificationCenter(const NSNotificationCenter&) = delete;
    NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

    // The process-wide centre; never destroyed.
    static NSNotificationCenter& defaultCenter();

    ObserverId addObserver(std::optional<std::string> name, const void* object, Handler handler);
    void removeObserver(ObserverId observer);

    void postNotification(const NSNotification& notification);
    void postNotificationName(const std::string& name, const void* object, std::any userInfo = {});

private:
    struct Observer {
        ObserverId id;
        std::optional<std::string> name;
        const void* object;
        Handler handler;
        bool removed = false; // guarded by _mutex
    };

    mutable std::mutex _mutex; // guards `_observers`, `_nextId` and each observer's `removed`; a leaf
    std::vector<std::shared_ptr<Observer>> _observers;
    ObserverId _nextId = 1;
};
