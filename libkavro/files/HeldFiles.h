#pragma once

#include "foundation/LibraryMutex.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace libkavro {

// The files running downloads hold open, by path, so that the store that owns their folder never deletes one
// under its download, and two downloads never write one file.
//
// - `hold` answers a `Hold` that keeps the path held until it ends (on any thread), or an empty one when the
//   path is held already.
// - A `Hold` may outlive the registry's owner: it keeps the shared state.
// - Thread-safety: every call may come from any thread; `_mutex` is a leaf lock (taken under the store's lock,
//   never the other way round), and nothing runs under it but the set's own work.
class HeldFiles {
    struct State {
        LibraryMutex mutex; // guards `paths`; a leaf lock
        std::set<std::string> paths;
    };

public:
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&&) noexcept = default;
        Hold& operator=(Hold&& other) noexcept {
            release();
            _state = std::move(other._state);
            _path = std::move(other._path);
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        explicit operator bool() const { return _state != nullptr; }
        void release();

    private:
        friend class HeldFiles;
        Hold(std::shared_ptr<State> state, std::string path) : _state(std::move(state)), _path(std::move(path)) {}

        std::shared_ptr<State> _state;
        std::string _path;
    };

    // A hold one thread keeps and another may end: a download keeps it while it runs, and its answer (a cancel
    // included, which may leave the download suspended until its task ends) ends it.
    class SharedHold {
    public:
        // False, and `hold` let go, when `hold` is empty or this was ended already.
        bool keep(Hold hold);
        void end();

    private:
        LibraryMutex _mutex; // guards both; the registry's lock is taken under it
        Hold _hold;
        bool _ended = false;
    };

    Hold hold(const std::filesystem::path& path);
    bool isHeld(const std::filesystem::path& path) const;

private:
    static std::string key(const std::filesystem::path& path) { return path.lexically_normal().string(); }

    const std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace libkavro
