/*
 * Keeps one mutex-guarded set of normalised path strings: a path counts as held while its string
 * is in the set, and releasing its Hold erases it.
 */
#include "files/HeldFiles.h"

namespace libkavro {

void HeldFiles::Hold::release() {
    if (!_state) return;
    {
        std::lock_guard lock(_state->mutex);
        _state->paths.erase(_path);
    }
    _state.reset();
}

bool HeldFiles::SharedHold::keep(Hold hold) {
    std::lock_guard lock(_mutex);
    if (_ended || !hold) return false;
    _hold = std::move(hold);
    return true;
}

void HeldFiles::SharedHold::end() {
    std::lock_guard lock(_mutex);
    _ended = true;
    _hold.release();
}

HeldFiles::Hold HeldFiles::hold(const std::filesystem::path& path) {
    std::string held = key(path);
    std::lock_guard lock(_state->mutex);
    // The insert fails for a path already present, so the second caller's Hold is empty and cannot
    // erase the first one's entry.
    if (!_state->paths.insert(held).second) return {};
    return Hold(_state, std::move(held));
}

bool HeldFiles::isHeld(const std::filesystem::path& path) const {
    const std::string held = key(path);
    std::lock_guard lock(_state->mutex);
    return _state->paths.count(held) != 0;
}

} // namespace libkavro
