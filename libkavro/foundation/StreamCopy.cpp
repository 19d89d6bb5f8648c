/*
 * Moves bytes between two streams block by block, reading through the stream interface but writing
 * straight to the output's buffer.
 */
#include "foundation/StreamCopy.h"

#include "foundation/Logging.h"

#include <algorithm>
#include <array>

namespace libkavro {

uint64_t copyStream(std::istream& in, std::ostream& out, uint64_t n) {
    std::array<char, 131'072> buffer;
    uint64_t copied = 0;
    while (copied < n) {
        const auto wanted = static_cast<std::streamsize>(std::min<uint64_t>(buffer.size(), n - copied));
        in.read(buffer.data(), wanted);
        // A short read still delivers its bytes; the next pass then gets none and ends the copy.
        const std::streamsize delivered = in.gcount();
        if (delivered <= 0) {
            logMessage(LogLevel::ERROR, "failed to read, we copy less bytes than requested", DefaultLogTag);
            return copied;
        }
        // `sputn` returns how many bytes were taken, which `ostream::write` does not, so a partial
        // write is counted exactly.
        const std::streamsize written =
            out.good() && out.rdbuf() != nullptr ? out.rdbuf()->sputn(buffer.data(), delivered) : 0;
        copied += static_cast<uint64_t>(written);
        if (written < delivered) {
            out.setstate(std::ios::badbit);
            logMessage(LogLevel::ERROR, "failed to write, we copy less bytes than requested", DefaultLogTag);
            return copied;
        }
    }
    return copied;
}

} // namespace libkavro
