#pragma once

#include "foundation/Enums.h"

#include <cstdint>
#include <optional>
#include <string>

namespace libkavro {

// How far the loading of one file has come; carried by PROGRESS_OBJECT_LOADING events.
struct LoadingProgressInfo {
    FileFormat format = FileFormat::RES320_THUMB;
    int32_t percentage = 0; // whole percent, 0 to 100

    friend bool operator==(const LoadingProgressInfo&, const LoadingProgressInfo&) = default;
};

// One library event as the event listener receives it.
struct Event {
    EventType type = EventType::UNKNOWN;
    std::optional<std::string> message{};
    std::optional<LoadingProgressInfo> progress{};

    friend bool operator==(const Event&, const Event&) = default;
};

// Receives the library's events; implemented by the library's user and given to the connection.
// Called from library threads, as every callback is (`Callbacks.h`: never where library work waits, may wait for
// another answer, bounded at exit): the library's events come down the listener's ordered line, one at a time and
// in the order they were fired, each on a completion thread (never the thread that fired it); the connection's loss
// is told apart from them. Once the library object is destroyed no event of the line arrives; one running then
// runs to its end. The library delivers through `event`, which checks that rule and runs `onEvent`.
class EventListener {
public:
    virtual ~EventListener() = default;

    void event(const Event& event);

protected:
    virtual void onEvent(const Event& event) = 0;
};

} // namespace libkavro
