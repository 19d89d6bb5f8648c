/*
 * Keeps a list of handlers and calls the matching ones synchronously on the posting thread. A post
 * first collects shared pointers to the matching observers under the lock, then calls them with it
 * released, so a handler can add, remove or post without deadlock and without disturbing the
 * iteration. Removal therefore both erases the entry and sets its flag, which tells a post already
 * holding that pointer to skip it.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    static auto* center = new NSNotificationCenter;
    return *center;
}

NSNotificationCenter::ObserverId NSNotificationCenter::addObserver(std::optional<std::string> name, const void* object,
                                                                   Handler handler) {
    std::lock_guard lock(_mutex);
    const ObserverId id = _nextId++;
    _observers.push_back(std::make_shared<Observer>(Observer{id, std::move(name), object, std::move(handler)}));
    return id;
}

void NSNotificationCenter::removeObserver(ObserverId observer) {
    std::shared_ptr<Observer> removed;
    {
        std::lock_guard lock(_mutex);
        auto it = std::find_if(_observers.begin(), _observers.end(),
                               [&](const auto& entry) { return entry->id == observer; });
        if (it == _observers.end()) {
            return;
        }
        (*it)->removed = true;
        removed = std::move(*it);
        _observers.erase(it);
    }
    // `removed` may hold the last reference to a handler's captures; released outside the lock.
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
    // An observer added by a handler is not in this collected list, so it first hears the next
    // post.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(_mutex);
        for (const auto& observer : _observers) {
            if ((!observer->name || *observer->name == notification.name) &&
                (observer->object == nullptr || observer->object == notification.object)) {
                matching.push_back(observer);
            }
        }
    }
    for (const auto& observer : matching) {
        {
            // Read again just before each call: if A and B both match and A's handler removes B, B
            // is skipped.
            std::lock_guard lock(_mutex);
            if (observer->removed) {
                continue;
            }
        }
        observer->handler(notification);
    }
}

void NSNotificationCenter::postNotificationName(const std::string& name, const void* object, std::any userInfo) {
    postNotification(NSNotification{name, object, std::move(userInfo)});
}
