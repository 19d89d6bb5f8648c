#include "files/LocalStandardTime.h"
#include "foundation/LibraryMutex.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The zone's UTC offset and daylight-saving flag at `instant`.
std::optional<std::pair<long, int>> zoneStateAt(std::time_t instant) {
    std::tm fields{};
    if (!::localtime_r(&instant, &fields)) return std::nullopt;
    return std::pair(fields.tm_gmtoff, fields.tm_isdst);
}

// Whether the zone counts leap seconds (then even UTC fields of an instant come from its leap table). There mktime's
// answer for a summer day also takes the leap seconds of the instant it borrows its offset from, so nothing is
// answered without it.
bool zoneCountsLeapSeconds() {
    constexpr std::time_t AfterLeapSeconds = 1'000'000'000; // 2001, 22 leap seconds after the first
    std::tm fields{};
    return ::gmtime_r(&AfterLeapSeconds, &fields) && fields.tm_sec != AfterLeapSeconds % 60;
}

// mktime asked for standard time on a day of daylight-saving time takes the offset of a standard-time instant it
// finds by probing week by week, up to about eight and a half years either way; which one it meets first changes
// with the hour asked. Its answers keep to the day's start only where every standard offset within that reach is
// one and the same, as it is in most zones (in America/Cambridge_Bay in 2000 a week of a different standard time
// lies ahead of the summer).
class StandardOffsets {
public:
    StandardOffsets() {
        for (std::time_t instant = First; instant <= Last; instant += SecondsPerDay) {
            const auto state = zoneStateAt(instant);
            if (!state) {
                _runs.clear();
                return;
            }
            if (state->second != 0) continue;
            if (_runs.empty() || _runs.back().offset != state->first || _runs.back().last != instant - SecondsPerDay)
                _runs.push_back({instant, instant, state->first});
            else
                _runs.back().last = instant;
        }
        _known = true;
    }

    // The standard offset mktime's probes from any time of `day` meet; none where they may meet two, or none.
    std::optional<long> offsetAround(int64_t day) const {
        // A day's margin either side: the runs are known to the day only.
        const std::time_t first = day * SecondsPerDay - Reach - 2 * SecondsPerDay;
        const std::time_t last = (day + 1) * SecondsPerDay + Reach + 2 * SecondsPerDay;
        if (!_known || first < First || last > Last) return std::nullopt;
        std::optional<long> offset;
        for (const Run& run : _runs) {
            if (run.last < first || run.first > last) continue;
            if (offset && *offset != run.offset) return std::nullopt;
            offset = run.offset;
        }
        return offset;
    }

private:
    struct Run {
        std::time_t first, last; // days sampled at 00:00 UTC with this standard offset, one after the other
        long offset;
    };
    // mktime's reach (half its longest daylight-saving period plus a probe step) and the day around the time.
    static constexpr std::time_t Reach = 536'454'000 / 2 + 601'200 + 26 * 3'600;
    static constexpr std::time_t First = -2'208'988'800; // 1900-01-01
    static constexpr std::time_t Last = 4'102'444'800;   // 2100-01-01
    std::vector<Run> _runs;
    bool _known = false;
};

// Whether the zone keeps one offset and daylight-saving flag from 26 hours before the day to 26 hours after it, looked
// at every 6 hours (checked against mktime around every change of every zone of the time-zone database). Every
// instant mktime tries for a time of such a day lies in one period of the zone, so its answer moves with the time
// alone; near a change it depends on its earlier calls (a wall-clock hour met twice) or on where in a gap it stops.
bool isSteadyAround(int64_t day) {
    constexpr std::time_t Reach = 26 * 3'600;
    constexpr std::time_t Step = 6 * 3'600;
    const std::time_t first = day * SecondsPerDay - Reach;
    const std::time_t last = (day + 1) * SecondsPerDay - 1 + Reach;
    const auto state = zoneStateAt(first);
    if (!state) return false;
    for (std::time_t instant = first + Step; instant < last; instant += Step) {
        if (zoneStateAt(instant) != state) return false;
    }
    return zoneStateAt(last) == state;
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
            _standardOffsets.reset();
            _leapSeconds.reset();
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
    // mktime's answer for 00:00:00 of a day; none when the day is near a change of the zone, its times may borrow
    // different standard offsets, or the zone counts leap seconds. Worked out from the zone's offsets alone: a call
    // of mktime here would move the start of its next search away from where the times asked of it left it.
    std::optional<std::time_t> _dayStartLocked(const std::tm& dayStart) {
        const int64_t day = daysFromCivil(int64_t{dayStart.tm_year} + 1900, dayStart.tm_mon + 1, dayStart.tm_mday);
        if (const auto found = _days.find(day); found != _days.end()) return found->second;
        if (_days.size() >= MaxDays) _days.clear();
        std::optional<std::time_t> answer;
        if (!_leapSeconds) _leapSeconds = zoneCountsLeapSeconds();
        const auto state = !*_leapSeconds && isSteadyAround(day) ? zoneStateAt(day * SecondsPerDay) : std::nullopt;
        // On a daylight-saving day mktime takes the standard offset of an instant it finds weeks or years away.
        const auto offset = !state               ? std::nullopt
                            : state->second == 0 ? std::optional<long>(state->first)
                                                 : _standardOffsetsLocked().offsetAround(day);
        if (offset) {
            std::tm fields = dayStart;
            answer = ::timegm(&fields) - *offset;
        }
        _days.emplace(day, answer);
        return answer;
    }

    const StandardOffsets& _standardOffsetsLocked() {
        if (!_standardOffsets) _standardOffsets.emplace();
        return *_standardOffsets;
    }

    // mktime starts from the offset of its previous answer, and for a wall-clock hour met twice that start decides
    // which one it answers. So before asking it, it is shown the last day answered without it: it then starts where
    // it would have, had it been asked for every time.
    std::time_t _mktimeLocked(const std::tm& fields) {
        if (_unseenDay) standardTimeByMktime(*std::exchange(_unseenDay, std::nullopt));
        return standardTimeByMktime(fields);
    }

    // Guards every member, and orders the calls of mktime made here; mktime takes only the C library's own lock.
    LibraryMutex _mutex;
    std::optional<std::string> _zone;
    std::unordered_map<int64_t, std::optional<std::time_t>> _days; // by days since 1970-01-01
    std::optional<std::tm> _unseenDay; // the start of the day last answered without mktime since mktime last ran
    std::optional<StandardOffsets> _standardOffsets; // of the zone `_zone` names, learnt at its first summer day
    std::optional<bool> _leapSeconds;                // whether that zone counts leap seconds
};

StandardTimes& standardTimes() {
    static StandardTimes* const times = new StandardTimes(); // never destroyed: a static destructor may still ask
    return *times;
}

} // namespace

std::time_t localStandardTime(std::tm fields) { return standardTimes().of(fields); }

} // namespace libkavro
