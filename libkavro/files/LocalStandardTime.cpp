#include "files/LocalStandardTime.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace libkavro {

namespace {

constexpr int64_t SecondsPerDay = 86'400;
constexpr size_t MaxDays = 4'096;

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int64_t year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeapYear(year) ? 29 : days[month];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1-12), counted in 400-year eras.
int64_t daysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + dayOfEra - 719'468;
}

// Fields that name one existing second: mktime's answer for them depends on that second alone.
bool isPlain(const std::tm& fields) {
    const int64_t year = int64_t{fields.tm_year} + 1900;
    return year >= 0 && year <= 9999 && fields.tm_mon >= 0 && fields.tm_mon <= 11 && fields.tm_mday >= 1 &&
           fields.tm_mday <= daysInMonth(year, fields.tm_mon) && fields.tm_hour >= 0 && fields.tm_hour <= 23 &&
           fields.tm_min >= 0 && fields.tm_min <= 59 && fields.tm_sec >= 0 && fields.tm_sec <= 59;
}

std::time_t standardTimeByMktime(std::tm fields) {
    fields.tm_isdst = 0;
    return std::mktime(&fields);
}

// Whether the zone keeps one offset and daylight-saving flag from 26 hours before the day to 26 hours after it, looked
// at every 6 hours (checked against mktime around every change of every zone of the time-zone database). Every
// instant mktime tries for a time of such a day lies in one period of the zone, so its answer moves with the time
// alone; near a change it depends on its earlier calls (a wall-clock hour met twice) or on where in a gap it stops.
bool isSteadyAround(int64_t day) {
    constexpr std::time_t Reach = 26 * 3'600;
    constexpr std::time_t Step = 6 * 3'600;
    const auto stateAt = [](std::time_t instant) -> std::optional<std::pair<long, int>> {
        std::tm fields{};
        if (!::localtime_r(&instant, &fields)) return std::nullopt;
        return std::pair(fields.tm_gmtoff, fields.tm_isdst);
    };
    const std::time_t first = day * SecondsPerDay - Reach;
    const std::time_t last = (day + 1) * SecondsPerDay - 1 + Reach;
    const auto state = stateAt(first);
    if (!state) return false;
    for (std::time_t instant = first + Step; instant < last; instant += Step) {
        if (stateAt(instant) != state) return false;
    }
    return stateAt(last) == state;
}

// mktime's answers for the days met under one value of TZ, and mktime itself for every other time.
class StandardTimes {
public:
    std::time_t of(const std::tm& fields) {
        const char* zone = std::getenv("TZ");
        std::lock_guard lock(_mutex);
        if (zone ? _zone != zone : _zone.has_value()) {
            _days.clear();
            _unseenDay.reset();
            _zone = zone ? std::optional<std::string>(zone) : std::nullopt;
        }
        if (!isPlain(fields)) return _mktimeLocked(fields);
        std::tm dayStart = fields;
        dayStart.tm_hour = dayStart.tm_min = dayStart.tm_sec = 0;
        const auto start = _dayStartLocked(dayStart);
        if (!start) return _mktimeLocked(fields);
        _unseenDay = dayStart;
        return *start + fields.tm_hour * 3'600 + fields.tm_min * 60 + fields.tm_sec;
    }

private:
    // mktime's answer for 00:00:00 of a day; none when the day is near a change of the zone, holds a change of the
    // answer (a daylight-saving day's answer comes from a standard period found weeks away) or mktime failed.
    std::optional<std::time_t> _dayStartLocked(const std::tm& dayStart) {
        const int64_t day = daysFromCivil(int64_t{dayStart.tm_year} + 1900, dayStart.tm_mon + 1, dayStart.tm_mday);
        if (const auto found = _days.find(day); found != _days.end()) return found->second;
        if (_days.size() >= MaxDays) _days.clear();
        std::optional<std::time_t> answer;
        if (isSteadyAround(day)) {
            std::tm dayEnd = dayStart;
            dayEnd.tm_hour = 23;
            dayEnd.tm_min = dayEnd.tm_sec = 59;
            const std::time_t start = _mktimeLocked(dayStart);
            const std::time_t end = _mktimeLocked(dayEnd);
            if (start != -1 && end != -1 && end - start == SecondsPerDay - 1) answer = start;
        }
        _days.emplace(day, answer);
        return answer;
    }

    // mktime starts from the offset of its previous answer, and for a wall-clock hour met twice that start decides
    // which one it answers. So before asking it, it is shown the last day answered without it: it then starts where
    // it would have, had it been asked for every time.
    std::time_t _mktimeLocked(const std::tm& fields) {
        if (_unseenDay) standardTimeByMktime(*std::exchange(_unseenDay, std::nullopt));
        return standardTimeByMktime(fields);
    }

    // Guards every member, and orders the calls of mktime made here; mktime takes only the C library's own lock.
    std::mutex _mutex;
    std::optional<std::string> _zone;
    std::unordered_map<int64_t, std::optional<std::time_t>> _days; // by days since 1970-01-01
    std::optional<std::tm> _unseenDay; // the start of the day last answered without mktime since mktime last ran
};

StandardTimes& standardTimes() {
    static StandardTimes* const times = new StandardTimes(); // never destroyed: a static destructor may still ask
    return *times;
}

} // namespace

std::time_t localStandardTime(std::tm fields) { return standardTimes().of(fields); }

} // namespace libkavro
