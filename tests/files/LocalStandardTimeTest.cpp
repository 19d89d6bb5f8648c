#include "files/LocalStandardTime.h"

#include "support/TimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using kavro_test::ScopedZone;
using kavro_test::wallClockFields;
using libkavro::localStandardTime;

namespace {

std::time_t byMktime(std::tm fields) {
    fields.tm_isdst = 0;
    return std::mktime(&fields);
}

std::tm wallClockOf(std::time_t utc) {
    std::tm fields{};
    ::localtime_r(&utc, &fields);
    fields.tm_isdst = 0;
    return fields;
}

std::tm wallClockAtOffset(std::time_t utc, long offset) { // the fields of `utc` read at a fixed UTC offset
    const std::time_t shifted = utc + offset;
    std::tm fields{};
    ::gmtime_r(&shifted, &fields);
    return fields;
}

std::string text(const std::tm& fields) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return buffer;
}

// The instants at which the zone's offset or daylight-saving flag changes, found day by day and then to the second.
std::vector<std::time_t> changesOfZone(int firstYear, int endYear) {
    const auto stateAt = [](std::time_t t) {
        std::tm fields{};
        ::localtime_r(&t, &fields);
        return std::pair(fields.tm_gmtoff, fields.tm_isdst);
    };
    std::tm start{};
    start.tm_year = firstYear - 1900;
    start.tm_mday = 1;
    std::tm end = start;
    end.tm_year = endYear - 1900;
    std::vector<std::time_t> changes;
    for (std::time_t t = ::timegm(&start), last = ::timegm(&end); t < last; t += 86'400) {
        if (stateAt(t) == stateAt(t + 86'400)) continue;
        std::time_t before = t, after = t + 86'400;
        while (after - before > 1) {
            const std::time_t middle = before + (after - before) / 2;
            (stateAt(middle) == stateAt(before) ? before : after) = middle;
        }
        changes.push_back(after);
    }
    return changes;
}

// Zones with daylight-saving time of either sign, half-hour offsets and half-hour shifts, changes of standard time
// (a skipped day, too), leap seconds, POSIX rule strings, UTC, and TZ unset (the system zone) or empty.
const char* const zones[] = {
    nullptr,
    "",
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "ACST-9:30ACDT,M10.1.0,M4.1.0/3",
    "Europe/Berlin",
    "America/New_York",
    "Asia/Kolkata",
    "Australia/Lord_Howe",
    "Europe/Dublin",
    "Europe/Moscow",
    "Pacific/Apia",
    "America/Caracas",
    "right/Europe/Berlin",
    nullptr, // unset again after the others: nothing learnt under them may remain
};

TEST(LocalStandardTimeTest, AnswersAsMktimeAroundEveryChangeOfEachZone) {
    for (const char* zone : zones) {
        const ScopedZone scoped(zone);
        const std::string name = zone ? zone : "<unset>";
        int compared = 0;
        int differing = 0;
        // For a wall-clock hour met twice mktime's answer depends on its previous one, so both are asked the same
        // three times in a row: a time far from any change, the time before, and the time judged.
        std::tm anchor{};
        anchor.tm_year = 2000 - 1900;
        anchor.tm_mday = 15;
        std::tm previous = anchor;
        const auto expectSame = [&](const std::tm& fields) {
            byMktime(anchor);
            byMktime(previous);
            const std::time_t expected = byMktime(fields);
            // Twice: the first answer may learn the day, the second reads what was learnt.
            std::time_t answers[2];
            for (std::time_t& answer : answers) {
                localStandardTime(anchor);
                localStandardTime(previous);
                answer = localStandardTime(fields);
            }
            previous = fields;
            ++compared;
            if (answers[0] == expected && answers[1] == expected) return;
            if (++differing <= 5) {
                ADD_FAILURE() << name << " " << text(fields) << ": " << answers[0] << ", then " << answers[1]
                              << "; mktime " << expected;
            }
        };
        for (const std::time_t change : changesOfZone(1890, 2040)) {
            std::tm beforeFields{};
            const std::time_t justBefore = change - 1;
            ::localtime_r(&justBefore, &beforeFields);
            // Both wall clocks that meet at the change, second by second (the gap and the overlap among them)...
            for (const long offset : {beforeFields.tm_gmtoff, wallClockOf(change).tm_gmtoff}) {
                for (std::time_t t = change - 40; t <= change + 40; ++t) expectSame(wallClockAtOffset(t, offset));
            }
            // ...and the days around it.
            for (std::time_t t = change - 30 * 3'600; t <= change + 30 * 3'600; t += 17 * 60 + 1) {
                expectSame(wallClockOf(t));
            }
        }
        // Days far from any change, the rule strings' years ahead among them.
        for (int year : {1, 1000, 1901, 1970, 2000, 2038, 2100, 2400, 9999}) {
            expectSame(wallClockFields(year, 7, 15, 12, 0, 0));
        }
        EXPECT_EQ(differing, 0) << name << ": of " << compared;
    }
}

TEST(LocalStandardTimeTest, FieldsOutOfRangeAreNormalisedAsMktimeDoes) {
    struct Odd {
        const char* what;
        int year, month, day, hour, minute, second;
    };
    // Around the spring and autumn changes of a Europe-style zone, and across a year's end.
    const Odd cases[] = {
        {"leap second", 2024, 3, 31, 1, 59, 60},
        {"seconds carry into the gap", 2024, 3, 31, 1, 59, 90},
        {"negative seconds", 2024, 3, 31, 3, 0, -1},
        {"minutes carry", 2024, 10, 27, 1, 75, 0},
        {"hour 24", 2024, 10, 26, 24, 30, 0},
        {"hour 99 from a two-digit field", 2024, 10, 26, 99, 0, 0},
        {"day 0", 2024, 3, 0, 12, 0, 0},
        {"31 April", 2024, 4, 31, 12, 0, 0},
        {"29 February of a common year", 2023, 2, 29, 12, 0, 0},
        {"month 13", 2023, 13, 1, 0, 0, 0},
        {"month 0", 2024, 0, 31, 23, 59, 59},
        {"every field zero", 1900, 0, 0, 0, 0, 0},
        {"year 10000", 10000, 1, 1, 0, 0, 0},
    };
    for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", "America/New_York"}) {
        const ScopedZone scoped(zone);
        for (const auto& [what, year, month, day, hour, minute, second] : cases) {
            const std::tm fields = wallClockFields(year, month, day, hour, minute, second);
            EXPECT_EQ(localStandardTime(fields), byMktime(fields)) << zone << ": " << what;
        }
    }
}

// Asked for standard time on a daylight-saving day, mktime borrows the offset of a standard-time instant it finds
// weeks or years away, and which one changes with the hour asked; in zones with leap seconds its answer depends on
// the time asked before. Every hour of a year, asked in a row as a listing would.
TEST(LocalStandardTimeTest, AnswersAsMktimeOnEveryHourOfDaylightSavingYears) {
    struct Sweep {
        const char* zone;
        int year;
    };
    const Sweep sweeps[] = {
        {"America/Cambridge_Bay", 2000},  // a week of another standard time ahead of the summer
        {"right/Pacific/Auckland", 1976}, // a leap second in a summer's day
        {"right/Atlantic/Azores", 1982},  // leap seconds between a summer and the offset it borrows
        {"Pacific/Apia", 2011},           // a day skipped
        {"Australia/Lord_Howe", 2020},    // half an hour of daylight saving
    };
    for (const auto& [zone, year] : sweeps) {
        const ScopedZone scoped(zone);
        std::vector<std::tm> hours;
        for (int day = 1; day <= 365; ++day) {
            for (int hour = 0; hour < 24; ++hour) {
                std::tm fields = wallClockFields(year, 1, day, hour, 0, 0);
                ::timegm(&fields); // a plain date, as a stamp names it
                fields.tm_isdst = fields.tm_wday = fields.tm_yday = 0;
                hours.push_back(fields);
            }
        }
        const std::tm anchor = wallClockFields(year, 1, 15, 0, 0, 0);
        std::vector<std::time_t> expected, answers;
        byMktime(anchor);
        for (const auto& fields : hours) expected.push_back(byMktime(fields));
        localStandardTime(anchor);
        for (const auto& fields : hours) answers.push_back(localStandardTime(fields));
        int differing = 0;
        for (size_t i = 0; i < hours.size(); ++i) {
            if (answers[i] != expected[i] && ++differing <= 3) {
                ADD_FAILURE() << zone << " " << text(hours[i]) << ": " << answers[i] << "; mktime " << expected[i];
            }
        }
        EXPECT_EQ(differing, 0) << zone << " " << year;
    }
}

} // namespace
