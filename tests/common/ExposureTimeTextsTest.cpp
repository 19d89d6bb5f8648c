/*
 * Checks the exposure-time tables behind lookupExposureValue(): the order of their rows, their
 * agreement with the library's own table, and the label found for a camera value. A row has a
 * label and up to two numbers; prasko rows use only the first column, while eppn rows fill at
 * least one. The support functions turn labels and library names into seconds, so that times are
 * compared by duration and not by spelling.
 */
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "ExposureTimeTexts.h"
#include "settings/ExposureTimes.h"
#include "support/ExposureSeconds.h"

using testsupport::exposureSecondsOfLabel;
using testsupport::exposureSecondsOfName;

namespace {

// The number of the closing "B" row, above all others in its column.
constexpr int32_t bulb = 1000000;

struct Column {
    const char* name;
    const std::vector<ExposureTime>& table;
    // A pointer to member, so that the same loop can check either column through row.*c.column.
    std::optional<int32_t> ExposureTime::*column;
};

const Column columns[] = {
    {"prasko first", praskoExposureTimes, &ExposureTime::firstColumn},
    {"eppn first", eppnExposureTimes, &ExposureTime::firstColumn},
    {"eppn second", eppnExposureTimes, &ExposureTime::secondColumn},
};

} // namespace

TEST(ExposureTimeTexts, ColumnsRiseAsExposuresShortenAndEndInBulb) {
    EXPECT_EQ(praskoExposureTimes.size(), 92u);
    EXPECT_EQ(eppnExposureTimes.size(), 103u);
    for (const auto& c : columns) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.table.empty());
        EXPECT_EQ(c.table.back().label, "B");
        EXPECT_EQ(c.table.back().*c.column, bulb);
        std::optional<int32_t> previousValue;
        std::optional<double> previousSeconds;
        std::set<std::string> labels;
        // Stops before the last row, the "B" checked above, which is no timed exposure.
        for (size_t i = 0; i + 1 < c.table.size(); ++i) {
            const auto& row = c.table[i];
            EXPECT_TRUE(labels.insert(row.label).second) << row.label;
            const auto seconds = exposureSecondsOfLabel(row.label);
            ASSERT_TRUE(seconds) << row.label;
            const auto& value = row.*c.column;
            // A row may have no number in this column. The previous values stay as they are, so
            // the next filled row is compared with the last filled one.
            if (!value) {
                continue;
            }
            EXPECT_LT(*value, bulb);
            if (previousValue) {
                EXPECT_GT(*value, *previousValue) << row.label;
                EXPECT_LT(*seconds, *previousSeconds) << row.label;
            }
            previousValue = value;
            previousSeconds = seconds;
        }
    }
    for (const auto& row : eppnExposureTimes) {
        EXPECT_TRUE(row.firstColumn || row.secondColumn) << row.label;
    }
    for (const auto& row : praskoExposureTimes) {
        EXPECT_FALSE(row.secondColumn) << row.label;
    }
}

// The host texts of the non-EPPN cameras are the library's exposure-time table of the KAVRO_ZEMPO family, row for
// row, with "B" after it.
TEST(ExposureTimeTexts, PraskoTableAgreesWithTheLibrarysTable) {
    const auto& library = libkavro::orvan5ExposureTimes;
    // The extra row is "B". As an assertion it also keeps the index below within both tables.
    ASSERT_EQ(praskoExposureTimes.size(), library.size() + 1);
    for (size_t i = 0; i < library.size(); ++i) {
        const auto& text = praskoExposureTimes[i];
        SCOPED_TRACE(text.label);
        EXPECT_EQ(text.firstColumn, library[i].propValue);
        const auto labelSeconds = exposureSecondsOfLabel(text.label);
        const auto valueSeconds = exposureSecondsOfName(libkavro::toString(library[i].value));
        ASSERT_TRUE(labelSeconds && valueSeconds);
        // Allows a difference of a few units in the last place, since the two durations come from
        // differently written texts.
        EXPECT_DOUBLE_EQ(*labelSeconds, *valueSeconds);
    }
}

TEST(ExposureTimeTexts, LookupExamples) {
    struct Case {
        bool eppn;
        bool firstColumn;
        int32_t value;
        const char* label;
    };
    // The lookup takes the first row whose number is not below the value. In the prasko table 20
    // is "1s" and 21 already "0.8s"; 3611 is "1/16000" and 3612 falls through to "B", which covers
    // everything up to 1000000. Above that the answer is "-", while values below the first row get
    // its label, "60m". The prasko second column is empty and gives "-" for both values tried.
    const Case cases[] = {
        {false, true, 20, "1s"},
        {false, true, 21, "0.8s"},
        {false, true, 3611, "1/16000"},
        {false, true, 3612, "B"},
        {false, true, bulb, "B"},
        {false, true, bulb + 1, "-"},
        {false, true, -100000, "60m"},
        {false, true, std::numeric_limits<int32_t>::min(), "60m"},
        {true, true, 63, "1s"},
        {true, true, 64, "0.7s"},
        {true, true, -3000, "30m"},
        {true, false, 42, "1s"},
        {true, false, 43, "0.8s"},
        {true, false, 3329, "1/10000"},
        {true, false, 4096, "1/64000"},
        {true, false, 4097, "B"},
        {true, false, std::numeric_limits<int32_t>::max(), "-"},
        {false, false, 0, "-"},
        {false, false, -100000, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupExposureValue(c.eppn, c.value, c.firstColumn), c.label)
            << (c.eppn ? "eppn " : "prasko ") << (c.firstColumn ? "first " : "second ") << c.value;
    }
}
