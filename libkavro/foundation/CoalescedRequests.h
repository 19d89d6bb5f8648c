#pragma once

#include "foundation/LibraryMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace libkavro {

// The requests a camera's own events make the library send it (a changed setting read again, the device info, the
// lens, an object's rating, a new object's info, ...), merged per key: a camera may send any number of events, and
// each must not cost a queued request of its own.
//
// Guarantees:
// - At most one request per key is pending: `request` while one is under way only marks the key "again", however
//   often it comes.
// - The last change is always read: the answer of a request whose key was marked issues it once more (the newest
//   `issue` given), and the key stays pending until an answer finds no mark.
// - At most `limit` keys are pending: a request for a key not pending beyond it is refused (`request` answers
//   false) and issues nothing.
// - An `issue` that queues nothing (it returns false) leaves the key not pending, so a later change asks again.
// - Every issue gets an `Answer`: `done()` answers the key; the end of its last copy answers it too when nobody
//   did, so a request dropped before it ran (a stopped queue, a cancelled task) never leaves its key silenced. That
//   end frees the key without issuing again (it may come under a queue's lock), so the next change asks anew. An
//   answer counts once, and an answer of an earlier issue of the key changes nothing.
//
// Thread-safety: every member may be called from any thread, and an `Answer` may end on any thread, also after the
// requests have gone. The state's mutex guards the pending keys; a leaf lock, never held while an `issue` runs, so
// an issue may queue work whose answer comes on the calling thread.
template <class Key>
class CoalescedRequests {
    class State;

public:
    // Answers one issued request; copies share it.
    class Answer {
    public:
        // The request has answered: issues it once more when a change came meanwhile. Later calls do nothing.
        void done() const {
            if (_token) _token->finish(true);
        }

    private:
        friend class State;
        struct Token {
            Token(std::weak_ptr<State> state, Key key, uint64_t issue)
                : state(std::move(state)), key(std::move(key)), issue(issue) {}
            Token(const Token&) = delete;
            Token& operator=(const Token&) = delete;
            ~Token() { finish(false); }
            void finish(bool again) {
                if (finished.exchange(true)) return;
                if (const auto held = state.lock()) held->answered(key, issue, again);
            }
            const std::weak_ptr<State> state;
            const Key key;
            const uint64_t issue;
            std::atomic<bool> finished{false};
        };
        explicit Answer(std::shared_ptr<Token> token) : _token(std::move(token)) {}
        std::shared_ptr<Token> _token;
    };

    // Queues the request; true when it queued one. It answers through `answer` (or by letting every copy go).
    using Issue = std::function<bool(const Answer& answer)>;

    explicit CoalescedRequests(size_t limit = std::numeric_limits<size_t>::max())
        : _state(std::make_shared<State>(limit)) {}

    // Issues the request for `key` now, or marks the one under way to be issued again after its answer. False when
    // the key was not pending and `limit` keys are.
    bool request(const Key& key, Issue issue) { return _state->request(key, std::move(issue)); }

    // Keys whose request is under way.
    size_t pending() const { return _state->pending(); }

private:
    class State : public std::enable_shared_from_this<State> {
    public:
        explicit State(size_t limit) : _limit(limit) {}

        bool request(const Key& key, Issue issue) {
            uint64_t number = 0;
            {
                std::lock_guard lock(_mutex);
                if (const auto entry = _pending.find(key); entry != _pending.end()) {
                    entry->second.issue = std::move(issue);
                    entry->second.again = true;
                    return true;
                }
                if (_pending.size() >= _limit) return false;
                number = ++_issues;
                _pending.emplace(key, Entry{issue, false, number});
            }
            _issue(key, number, issue);
            return true;
        }

        void answered(const Key& key, uint64_t number, bool reissue) {
            Issue issue;
            {
                std::lock_guard lock(_mutex);
                const auto entry = _pending.find(key);
                if (entry == _pending.end() || entry->second.number != number) return;
                if (!entry->second.again || !reissue) {
                    _pending.erase(entry);
                    return;
                }
                entry->second.again = false;
                entry->second.number = number = ++_issues;
                issue = entry->second.issue;
            }
            _issue(key, number, issue);
        }

        size_t pending() const {
            std::lock_guard lock(_mutex);
            return _pending.size();
        }

    private:
        struct Entry {
            Issue issue;
            bool again = false;
            uint64_t number = 0; // which issue of the key is under way
        };

        void _issue(const Key& key, uint64_t number, const Issue& issue) {
            const auto token = std::make_shared<typename Answer::Token>(this->weak_from_this(), key, number);
            if (issue && issue(Answer(token))) return;
            token->finished = true; // nothing was queued: no copy may answer later
            std::lock_guard lock(_mutex);
            const auto entry = _pending.find(key);
            if (entry != _pending.end() && entry->second.number == number) _pending.erase(entry);
        }

        const size_t _limit;
        mutable LibraryMutex _mutex; // guards `_pending` and `_issues`; a leaf lock
        std::map<Key, Entry> _pending;
        uint64_t _issues = 0;
    };

    const std::shared_ptr<State> _state;
};

} // namespace libkavro
