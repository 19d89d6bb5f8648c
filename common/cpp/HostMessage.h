#pragma once

#include "DoDozOR.h"
#include "HostBytes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The body of one message between the host and the program: an int32 request id (a reply
// repeats its request's id; a message of the program's own has id 0), the name as one element
// and the payload as one element (a table, or nil when there is none). How bodies are framed on
// the host link is the shells' concern: one body per frame, with or without a length in front.
//
// A read message always holds both elements; the receiver owns them.
struct HostMessage {
    // The largest body either host link carries, in either direction (the pipes' buffers on one platform, the
    // frame length limit on the other).
    static constexpr std::int32_t kMaxLength = 0x200000;

    std::int32_t id = 0;
    std::unique_ptr<DoDozOR> name;
    std::unique_ptr<DoDozOR> payload;

    // The name element's text; empty when the name is not a string element.
    std::string nameText() const { return std::string(*name); }

    // Reads one body; the reader then stands after the payload (bytes after it are left to the
    // caller). Throws HostStreamError when the bytes end early, an element is malformed or has an
    // unknown tag: such a body is dropped whole and the next one reads as usual.
    static HostMessage read(HostByteReader& stream);

    // Appends one body to `out`; a nil element stands in for a null payload. When an element
    // cannot be written (std::length_error, std::bad_alloc) `out` is left as it was.
    static void write(std::vector<std::byte>& out, std::int32_t id, const DoDozOR& name, const DoDozOR* payload);
};
