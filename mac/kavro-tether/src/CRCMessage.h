#pragma once

#include "DoDozOR.h"

#include <cstdint>
#include <memory>
#include <string>

// One frame received from the host. The accumulator owns it until getNextMessage() hands it out;
// the taker owns it and its two elements from then on.
struct CRCMessage {
    std::int32_t id = 0;
    std::unique_ptr<DoDozOR> name;
    std::unique_ptr<DoDozOR> data;
    // The frame's length field: the bytes after it.
    std::int32_t length = 0;

    // The name element's text; empty when the name is absent or not a string element.
    std::string nameText() const { return name ? std::string(*name) : std::string(); }
};
