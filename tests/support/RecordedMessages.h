#pragma once

#include "DoDozOR.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavro_test {

// One message the application core sent to the host, its payload copied.
struct RecordedMessage {
    long id = 0;
    std::string name;
    std::shared_ptr<const DoDozOR> payload; // null: none

    // The element under `key` of the payload table (null when absent), its text and its number.
    const DoDozOR* element(const std::string& key) const;
    std::string text(const std::string& key) const;
    double number(const std::string& key) const;
};

// What the core's tests install in place of a program's host link: every SendMessageToClient call is recorded, from any
// thread. The recorder becomes the host link at the first call of any of these functions (a rig calls `clear`).
namespace recordedMessages {
std::vector<RecordedMessage> all();
std::vector<std::string> names();
void clear();
// True when at least `count` messages were recorded within `limit`.
bool waitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
} // namespace recordedMessages

} // namespace kavro_test
