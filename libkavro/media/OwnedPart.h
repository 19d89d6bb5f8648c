#pragma once

#include <memory>

namespace libkavro {

// A weak reference to `part`, a member of `owner`, that shares the owner's ownership: a task or a callback that
// outlives the call that made it reaches the part only while the owner lives, and keeps the whole owner alive while
// it runs, as a weak reference to the owner itself would. Empty when no one owns `owner` any more.
template <typename Part, typename Owner>
std::weak_ptr<Part> weakPartOf(Owner& owner, Part& part) {
    const auto owned = owner.weak_from_this().lock();
    if (!owned) return {};
    return std::shared_ptr<Part>(owned, &part);
}

} // namespace libkavro
