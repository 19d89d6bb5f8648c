/*
 * Checks how versions are split into parts, ordered, and converted between decimal and hexadecimal
 * forms. Comparison goes through the decimal form, so the conversion rules in the last test
 * explain several rows of the ordering table. Versions that cannot be compared are unordered and
 * leave a warning, which the log capture checks after each case.
 */
#include "foundation/Version.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::LogLine;

namespace {

const std::string notParsed = "Version::compare: version comparison failed - a version was not parsed correctly";
const std::string notDecimal = "Version::compare: version comparison failed - could not convert version to decimal";

TEST(Version, Parsing) {
    // An empty part in the middle is kept but one after a trailing dot is dropped. Parsing ends at
    // the dash, so "-1" has no parts, while text keeps the whole input.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"1.2.3", {"1", "2", "3"}}, {"1..2", {"1", "", "2"}},
        {"1.2.", {"1", "2"}},       {"", {}},
        {"1.2-beta.4", {"1", "2"}}, {"-1", {}},
    };
    for (const auto& [text, parts] : cases) {
        const Version version(text);
        EXPECT_EQ(version.parts, parts) << text;
        EXPECT_EQ(version.text, text);
    }
    EXPECT_EQ(Version("1.2-beta").prefix, "1.2");
}

TEST(Version, Ordering) {
    kavro_test::ScopedLogCapture logs;
    const auto less = std::partial_ordering::less, equal = std::partial_ordering::equivalent,
               greater = std::partial_ordering::greater, unordered = std::partial_ordering::unordered;
    // An empty warning means that nothing may be logged.
    struct Case {
        std::string left, right;
        std::partial_ordering order;
        bool equals;
        std::string warning;
    };
    // In a two-part form the second part is read digit by digit: "1.10" is 1.1.0 and so below
    // "1.9", and "2.1A" is 2.1.10. Equality has its own column because two identical unparsed
    // versions are equal yet unordered.
    const std::vector<Case> cases{
        {"1.2.3", "1.2.10", less, false, ""},
        {"1.2", "1.2.0", equal, true, ""},
        {"01.2", "1.2", equal, true, ""},
        {"1.2-beta", "1.2", equal, true, ""},
        {"1.10", "1.9", less, false, ""}, // two-part forms are read as hexadecimal: 1.1.0
        {"1.10", "1.1.0", equal, true, ""},
        {"2.1A", "2.1.10", equal, true, ""},
        {"2.1A", "2.1.9", greater, false, ""},
        {"1.a", "1.b", less, false, ""},
        {"", "1.0", unordered, false, notParsed},
        {"", "", unordered, true, notParsed},
        {"1.0", "", greater, false, ""},
        {"0.0", "", equal, true, ""},
        {"1.ZZ", "1.0", unordered, false, notDecimal},
        {"1.ZZ", "1.ZZ", unordered, true, notDecimal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left + " vs " + c.right);
        EXPECT_EQ(Version(c.left) <=> Version(c.right), c.order);
        EXPECT_EQ(Version(c.left) == Version(c.right), c.equals);
        // Taking the lines empties the capture, so each case sees only its own warnings.
        const auto lines = logs.takeLines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), (LogLine{LogLevel::WARN, "libkavro", c.warning}));
        }
    }
    EXPECT_TRUE(Version("1.2.3") < Version("1.2.10"));
    // An unordered pair makes both < and >= false, so !(a < b) must not be read as a >= b.
    EXPECT_FALSE(Version("") < Version("1.0"));
    EXPECT_FALSE(Version("") >= Version("1.0"));
    EXPECT_TRUE(Version("") != Version("1.0"));
}

TEST(Version, HexForms) {
    kavro_test::ScopedLogCapture logs;
    EXPECT_EQ(Version("2.1A").toDecimal().text, "2.1.10");
    // The first part is hexadecimal too: 0x10 is 16, and "20" splits into 2 and 0.
    EXPECT_EQ(Version("10.20").toDecimal().text, "16.2.0");
    EXPECT_EQ(Version("2.1.5").toDecimal().text, "2.1.5");
    EXPECT_THROW(Version("1.ZZ").toDecimal(), std::invalid_argument);
    EXPECT_TRUE(Version("2.1A").isEppnHexVersion());
    // Without a letter the text is not recognised as a hex version, although toDecimal converts it
    // as one.
    EXPECT_FALSE(Version("10.20").isEppnHexVersion());
    EXPECT_FALSE(Version("2.1.5").isEppnHexVersion());

    // 10 becomes A and 11 becomes B; the flag decides whether a dot separates them.
    EXPECT_EQ(Version("1.10.11").toEppnHex(false).text, "1.AB");
    EXPECT_EQ(Version("1.10.11").toEppnHex(true).text, "1.A.B");
    EXPECT_EQ(Version("2.1A").toEppnHex(false).text, "2.1A");
    EXPECT_TRUE(logs.takeLines().empty());
    // On failure the text comes back unchanged, with one warning naming it.
    for (const std::string text : {"x.1.2", "1.2", "7", ""}) { // fewer than three parts must not be read past
        EXPECT_EQ(Version(text).toEppnHex(false).text, text);
        EXPECT_EQ(logs.takeLines(), (std::vector<LogLine>{{LogLevel::WARN, "libkavro",
                                                           "Version: failed to convert " + text + " to hex"}}));
    }
}

} // namespace
