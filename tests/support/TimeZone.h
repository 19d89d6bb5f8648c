#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kavro_test {

// Sets TZ for the scope (nullptr: unset), restoring the previous value after.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) _previous = previous;
        zone ? ::setenv("TZ", zone, 1) : ::unsetenv("TZ");
        ::tzset();
    }
    ~ScopedZone() {
        _previous ? ::setenv("TZ", _previous->c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> _previous;
};

// The fields of a wall-clock time, month 1 to 12; the rest zero.
inline std::tm wallClockFields(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

} // namespace kavro_test
