#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// `sizeof`, `alignof` and public member offsets of every public type that holds a library lock, as one translation
// unit sees them: one compiled with NDEBUG, one without, both linked into the same program.
using Layouts = std::vector<std::pair<std::string, size_t>>;
Layouts layoutsWithNdebug();
Layouts layoutsWithoutNdebug();

} // namespace kavro_test
