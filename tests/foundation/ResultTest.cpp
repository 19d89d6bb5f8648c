/*
 * Checks result codes, results, the exception that carries a result, and the formatting of
 * optionals. Codes and results are printed through both the stream operator and fmt, which have to
 * agree on the text. The equality tests separate an absent payload from a present but empty one,
 * and the exception tests then compare whole results, so they depend on that distinction. The
 * optional tests format each value while building their table and only compare strings afterwards.
 */
#include "foundation/Result.h"
#include "foundation/Formatters.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <utility>

using namespace libkavro;

namespace {

// Runs a value through operator<< alone, so the stream path is tested apart from the fmt path.
template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Ties each number to its name, so renumbering or renaming a code fails here even if the enum
// stays consistent in itself.
TEST(ResultCodeTest, EveryCodeHasItsName) {
    const std::pair<int32_t, std::string> codes[] = {
        {0, "SUCCESS"},
        {1, "UNKNOWN_ERROR"},
        {2, "INVALID_PARAMETER"},
        {3, "AUTHENTICATION_ERROR"},
        {4, "CONNECTING"},
        {5, "NO_CONNECTION"},
        {6, "CONNECTION_FAILED"},
        {7, "ALREADY_CONNECTED"},
        {8, "TIME_OUT"},
        {9, "READ_ERROR"},
        {10, "WRITE_ERROR"},
        {11, "DOES_NOT_EXIST"},
        {12, "CROP_FAILED"},
        {13, "LOAD_PROGRESS"},
        {14, "OPERATION_FAILED"},
        {15, "OPERATION_NOT_SUPPORTED"},
        {16, "OPERATION_DUPLICATE_ERROR"},
        {17, "OPERATION_RUN_NEEDED"},
        {18, "CAMERA_MODEL_NOT_SUPPORTED"},
        {19, "FIRMWARE_TOO_OLD"},
        {20, "FIRMWARE_TOO_NEW"},
        {21, "INSUFFICIENT_CACHE_STORAGE"},
        {22, "DISCOVERY_ALREADY_RUNNING"},
        {23, "DEVICE_BUSY"},
        {24, "ILLEGAL_STATE"},
        {25, "BATTERY_LOW"},
        {26, "FIRMWARE_SAME"},
        {27, "WRONG_FIRMWARE_TYPE"},
        {28, "CAMERA_NOT_IDLE"},
        {29, "WRONG_HASH"},
        {30, "NO_FREE_MEMORY"},
        {31, "FIRMWARE_FILE_NOT_FOUND"},
        {32, "FIRMWARE_FILE_EMPTY"},
        {33, "CAMERA_STARTSENDDATA_BAD_RESPONSE"},
        {34, "CAMERA_STARTSENDDATA_INVALID_CHUNK_SIZE"},
        {35, "CAMERA_SENDDATA_FAILED"},
        {36, "DATA_INVALID"},
        {37, "GENERAL_ERROR"},
        {38, "LOOK_ID_ALREADY_EXISTS"},
        {39, "LOOK_SPACE_FULL"},
        {40, "DOWNLOAD_NOT_SUPPORTED"},
        {41, "DOWNLOAD_NOT_SUPPORTED_BUT_FIRMWARE_UPDATE_AVAILABLE"},
    };
    // Guards the table itself: a row lost in an edit would otherwise just go untested. With codes
    // 0 to 41 there are 42 rows.
    ASSERT_EQ(std::size(codes), 42u);
    for (const auto& [value, name] : codes) {
        EXPECT_EQ(streamed(ResultCode{value}), name);
        EXPECT_EQ(fmt::format("{}", ResultCode{value}), name);
    }
    // The first value past the table and the one before it have no name, so the number is printed
    // in the type's notation instead.
    EXPECT_EQ(streamed(ResultCode{42}), "ResultCode(42)");
    EXPECT_EQ(streamed(ResultCode{-1}), "ResultCode(-1)");
}

TEST(ResultTest, TextFormNamesMessageAndCode) {
    // An absent message and an empty one print differently. The absent one is replaced by "no
    // result message", whereas the empty one is printed as it is, which leaves the text starting
    // with the space before the parenthesis.
    const std::pair<Result, std::string> cases[] = {
        {Result(ResultCode::TIME_OUT), "no result message (ResultCode: TIME_OUT)"},
        {Result(ResultCode::TIME_OUT, makeResultPayload(), "camera is asleep"),
         "camera is asleep (ResultCode: TIME_OUT)"},
        {Result(ResultCode::SUCCESS, std::nullopt, ""), " (ResultCode: SUCCESS)"},
    };
    for (const auto& [result, text] : cases) {
        EXPECT_EQ(streamed(result), text);
        EXPECT_EQ(type_to_string(result), text);
        EXPECT_EQ(fmt::format("{}", result), text);
    }
}

TEST(ResultTest, EqualityTellsAnAbsentPayloadFromAnEmptyOne) {
    EXPECT_NE(Result(ResultCode::SUCCESS), Result(ResultCode::SUCCESS, makeResultPayload()));
    // A string result without a string still has a payload, only with nothing in it. makeResult by
    // contrast passes the absent payload through, as the next check shows.
    EXPECT_EQ(makeStringResult(std::nullopt, "m"), Result(ResultCode::SUCCESS, makeResultPayload(), "m"));
    EXPECT_EQ(makeResult(ResultCode::READ_ERROR, std::nullopt, "m"), Result(ResultCode::READ_ERROR, std::nullopt, "m"));

    auto text = makeStringResult("serial", std::nullopt);
    // The lines below dereference the payload, so the test has to stop here if there is none.
    ASSERT_TRUE(text.payload);
    EXPECT_EQ(text.payload->stringValue, "serial");
    // With its only value taken out, the payload must equal a fresh one, so no trace of the former
    // string may count in the comparison.
    text.payload->stringValue.reset();
    EXPECT_EQ(text.payload, makeResultPayload());

    auto withNumber = makeResultPayload();
    // Zero is a value like any other: a payload holding 0 differs from one whose number was never
    // set.
    withNumber.intValue = 0;
    EXPECT_NE(withNumber, makeResultPayload());
}

// The message goes both into what() and into the result, and the result gets an empty payload
// rather than none. Comparing with a result lacking a payload would fail.
TEST(LibkavroExceptionTest, FromMessageAndCode) {
    LibkavroException error("unexpected end of data", ResultCode::DATA_INVALID);
    EXPECT_STREQ(error.what(), "unexpected end of data");
    EXPECT_EQ(error.getResult(), Result(ResultCode::DATA_INVALID, makeResultPayload(), "unexpected end of data"));
}

// The optional message decides only what what() returns. Without it the text form of the result is
// used, code included; with it the outer message stands alone. The carried result keeps its own
// message "inner" in either case.
TEST(LibkavroExceptionTest, FromResultKeepsTheResultUnchanged) {
    struct Case {
        Result result;
        std::optional<std::string> message;
        std::string what;
    };
    const Case cases[] = {
        {Result(ResultCode::OPERATION_FAILED), std::nullopt, "no result message (ResultCode: OPERATION_FAILED)"},
        {Result(ResultCode::OPERATION_FAILED, std::nullopt, "inner"), std::nullopt,
         "inner (ResultCode: OPERATION_FAILED)"},
        {Result(ResultCode::OPERATION_FAILED), "outer", "outer"},
        {Result(ResultCode::OPERATION_FAILED, std::nullopt, "inner"), "outer", "outer"},
    };
    for (const auto& c : cases) {
        LibkavroException error(c.result, c.message);
        EXPECT_EQ(error.what(), c.what);
        EXPECT_EQ(error.getResult(), c.result);
    }
}

TEST(OptionalFormatTest, PresentValuesUseTheSpecificationAndEmptyOnesPrintNullopt) {
    using OptDouble = std::optional<double>;
    using OptText = std::optional<std::string>;
    using OptCount = std::optional<unsigned long long>;
    // An empty optional ignores the specification, width included: {:08x} would pad the seven
    // characters of "nullopt" to eight, yet the bare word is expected. For 2.25, which binary
    // floating point holds exactly, one decimal is a tie that goes to the even digit, so 2.2
    // follows five spaces of padding.
    const std::pair<std::string, std::string> cases[] = {
        {fmt::format("{:.2f}", OptDouble{}), "nullopt"},
        {fmt::format("{:.2f}", OptDouble{1.5}), "1.50"},
        {fmt::format("{:>8.1f}", OptDouble{2.25}), "     2.2"},
        {fmt::format("{:>5}", OptText{}), "nullopt"},
        {fmt::format("{:*<5}", OptText{"ab"}), "ab***"},
        {fmt::format("{}", OptText{""}), ""},
        {fmt::format("{:08x}", OptCount{}), "nullopt"},
        {fmt::format("{:08x}", OptCount{0xbeefULL}), "0000beef"},
        {fmt::format("{}", OptCount{18446744073709551615ULL}), "18446744073709551615"},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(written, expected);
    }
}

} // namespace
