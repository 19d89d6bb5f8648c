#pragma once

#include <chrono>
#include <cstdint>

namespace libkavro {

// A time zone's offset from UTC as magnitudes (0 or more) and a direction.
struct TimeZoneOffset {
    int8_t hours = 0;
    int8_t minutes = 0;
    bool negative = false; // west of UTC

    friend bool operator==(const TimeZoneOffset&, const TimeZoneOffset&) = default;
};

// What the library's user gives to set the camera clock.
struct DateTimeData {
    std::chrono::system_clock::time_point dateTime;
    TimeZoneOffset timeZoneOffset;
    bool daylightSaving = false;

    friend bool operator==(const DateTimeData&, const DateTimeData&) = default;
};

} // namespace libkavro
