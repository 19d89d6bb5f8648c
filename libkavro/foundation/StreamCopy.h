#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

namespace libkavro {

// Copies up to `n` bytes from `in` to `out` through one fixed 128 KiB buffer (nothing is allocated,
// whatever `n`). Returns the bytes `out` accepted: fewer than `n` when `in` runs dry (logged at
// ERROR) or `out` refuses bytes (logged at ERROR, `out` then has its badbit set). Bytes that `out`
// only buffers count as accepted; a later flush may still fail.
uint64_t copyStream(std::istream& in, std::ostream& out, uint64_t n);

} // namespace libkavro
