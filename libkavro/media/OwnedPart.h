#pragma once

#include <memory>

namespace libkavro {

// A weak reference to `part`, a member of `owner`, that shares the owner's ownership: a task or a callback that
// outlives the call that made it reaches the part only while the owner lives, and keeps the whole owner alive while
// it runs, as a weak reference to the owner itself would. Throws std::bad_weak_ptr when no one owns `owner`.
template <typename Part, typename Owner>
std::weak_ptr<Part> weakPartOf(Owner& owner, Part& part) {
    return std::shared_ptr<Part>(owner.shared_from_this(), &part);
}

} // namespace libkavro
