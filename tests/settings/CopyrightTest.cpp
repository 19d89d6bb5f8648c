// The camera's copyright texts through the connect's setting service, against simcam's string properties.
#include "support/LogCapture.h"
#include "support/SettingRig.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;

constexpr uint16_t NameProperty = 0x501F;
constexpr uint16_t ArtistProperty = 0x501E;

// A camera holding the two texts, connected.
struct CopyrightRig {
    // Both properties have to exist before the connect. The checks are EXPECT because a gtest
    // ASSERT returns from the function, which a constructor does not allow.
    explicit CopyrightRig(const std::string& name = "old", const std::string& artist = "old") {
        rig.camera->addProperty(textProperty(NameProperty, name));
        rig.camera->addProperty(textProperty(ArtistProperty, artist));
        const auto connected = rig.connect();
        EXPECT_TRUE(connected && connected->code == ResultCode::SUCCESS);
        service = connectedSettingService(rig);
        EXPECT_TRUE(service);
        // Discards the traffic of the connect, so later comparisons see just the operations of the
        // test itself.
        takeOperations(*rig.camera);
    }

    // Writes when given texts and reads when given none, then blocks until the service has
    // answered.
    Result answer(const std::optional<CopyrightInfo>& write) {
        const auto waiter = std::make_shared<ResultWaiter>();
        if (write) {
            service->setCopyrightInfo(*write, waiter);
        } else {
            service->getCopyrightInfo(waiter);
        }
        EXPECT_TRUE(waiter->waitForCount(1, std::chrono::seconds(20)));
        EXPECT_FALSE(waiter->waitForCount(2, std::chrono::milliseconds(50))); // answered once
        // Without an answer this returns an UNKNOWN_ERROR result, so the caller's comparison fails
        // instead of dereferencing nothing.
        return waiter->wait().value_or(Result(ResultCode::UNKNOWN_ERROR));
    }

    // Looks into the simulated camera directly, bypassing the service, so a test sees what was
    // really stored.
    std::string text(uint16_t code) const {
        return std::get<std::string>(rig.camera->snapshot().properties.at(code).current.value);
    }

    // The data-out phases simcam received since its log was last cleared.
    std::vector<std::vector<uint8_t>> dataOut() const {
        std::vector<std::vector<uint8_t>> data;
        for (const auto& container : rig.camera->received()) {
            if (container.type == simcam::ContainerType::DATA) data.push_back(container.payload);
        }
        return data;
    }

    // Declared before service, so the service pointer is released before the rig is destroyed.
    ConnectRig rig;
    std::shared_ptr<IPPTSettingServiceImpl> service;
};

// Changes nothing, but uses up one place in the queue of faults: placed first, it lets the name
// read pass so that the next fault meets the artist read.
simcam::Fault passing() { return simcam::Fault{}; }

simcam::Fault shortData(uint64_t bytes) {
    simcam::Fault fault;
    fault.truncateDataTo = bytes;
    return fault;
}

TEST(Copyright, ReadsAndWritesAsOneTable) {
    const std::string twenty(20, 'a');
    // 7 * 3 = 21 bytes, one over the limit: the limit counts UTF-8 bytes, not characters.
    const std::string sevenEuros = "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"; // 7 three-byte characters
    // Outcomes decided after talking to the camera carry a payload; refusals made before anything
    // is sent carry none and a message instead.
    const Result done(ResultCode::SUCCESS, makeResultPayload());
    const Result failed(ResultCode::OPERATION_FAILED, makeResultPayload());
    const Result nameTooLong(ResultCode::INVALID_PARAMETER, std::nullopt,
                             "CopyrightInfo.name exceeds maximum of 20 characters");
    const Result artistTooLong(ResultCode::INVALID_PARAMETER, std::nullopt,
                               "CopyrightInfo.artist exceeds maximum of 20 characters");
    // Data that arrives but is malformed gives READ_ERROR, whereas a refused or empty read gives
    // OPERATION_FAILED.
    const Result readError(ResultCode::READ_ERROR, makeResultPayload());
    const Result nameNoPtpString(ResultCode::INVALID_PARAMETER, std::nullopt,
                                 "CopyrightInfo.name cannot be written as a PTP string");
    const Result artistNoPtpString(ResultCode::INVALID_PARAMETER, std::nullopt,
                                   "CopyrightInfo.artist cannot be written as a PTP string");
    const auto read = [](const std::string& name, const std::string& artist) {
        return makeCopyrightInfoResult({name, artist}, std::nullopt);
    };
    // A read asks for the name first and still asks for the artist when the name has failed.
    const std::vector<SeenOperation> readBoth{{0x1015, {NameProperty, 1}}, {0x1015, {ArtistProperty, 1}}};
    // A write sends the artist first and stops at the first refusal. If the name is then refused,
    // the new artist stays on the camera beside the old name.
    const std::vector<SeenOperation> writeBoth{{0x1016, {ArtistProperty}}, {0x1016, {NameProperty}}};
    const std::string warn = "IPPTSettingServiceImpl: could not get copyright information";

    struct Case {
        std::string name;
        // Injected in this order; each one is used up by one operation with the given code.
        std::vector<std::pair<uint16_t, simcam::Fault>> faults;
        std::optional<CopyrightInfo> write; // none: a read
        Result expected;
        std::vector<SeenOperation> operations;
        std::string cameraName, cameraArtist;
        std::optional<LogLine> log; // the one copyright line at WARN or above, if any
        // Compared just when not empty, so most cases leave it out.
        std::vector<std::vector<uint8_t>> dataOut{};
    };
    // A text travels as a count byte, its UTF-16 units and a zero unit, and the count includes the
    // zero. Cuts at 1, 3 and 5 bytes thus end cleanly after the count, one unit or two units,
    // while 8 of 9 bytes splits the terminator. An empty artist is still sent, as count 1 and the
    // zero unit; "N" has count 2. Both texts are checked before anything is sent, the name first,
    // so two overlong texts report the name.
    const std::vector<Case> cases{
        {"read", {}, std::nullopt, read("old", "old"), readBoth, "old", "old", std::nullopt},
        // 0x501F "old" is 9 bytes: its count (4) and four units. Cut short, it is no text, not a shorter one.
        {"the name read cut to its count",
         {{0x1015, shortData(1)}},
         std::nullopt,
         readError,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"the name read cut to one unit",
         {{0x1015, shortData(3)}},
         std::nullopt,
         readError,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"the name read cut to two units",
         {{0x1015, shortData(5)}},
         std::nullopt,
         readError,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"the artist read cut inside its terminator",
         {{0x1015, passing()}, {0x1015, shortData(8)}},
         std::nullopt,
         readError,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"the name read refused",
         {{0x1015, simcam::Fault::respond(0x2002)}},
         std::nullopt,
         failed,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"the artist read refused",
         {{0x1015, passing()}, {0x1015, simcam::Fault::respond(0x2002)}},
         std::nullopt,
         failed,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"the artist read empty",
         {{0x1015, passing()}, {0x1015, shortData(0)}},
         std::nullopt,
         failed,
         readBoth,
         "old",
         "old",
         LogLine{LogLevel::WARN, DefaultLogTag, warn}},
        {"twenty bytes written", {}, CopyrightInfo{twenty, "Ann"}, done, writeBoth, twenty, "Ann", std::nullopt},
        {"twenty-one bytes refused", {}, CopyrightInfo{twenty + "b", "Ann"}, nameTooLong, {}, "old", "old", {}},
        {"both too long", {}, CopyrightInfo{twenty + "b", twenty + "b"}, nameTooLong, {}, "old", "old", {}},
        {"the artist too long", {}, CopyrightInfo{"Name", twenty + "b"}, artistTooLong, {}, "old", "old", {}},
        {"seven three-byte characters", {}, CopyrightInfo{sevenEuros, ""}, nameTooLong, {}, "old", "old", {}},
        // The camera would keep the text up to the zero: nothing is sent.
        {"a name holding a zero",
         {},
         CopyrightInfo{std::string("ab\0cd", 5), "Ann"},
         nameNoPtpString,
         {},
         "old",
         "old",
         {}},
        {"an artist holding a zero",
         {},
         CopyrightInfo{"Name", std::string("\0", 1)},
         artistNoPtpString,
         {},
         "old",
         "old",
         {}},
        {"an artist of invalid UTF-8", {}, CopyrightInfo{"Name", "a\xff"}, artistNoPtpString, {}, "old", "old", {}},
        {"a name of a cut UTF-8 character",
         {},
         CopyrightInfo{"\xe2\x82", "Ann"},
         nameNoPtpString,
         {},
         "old",
         "old",
         {}},
        {"an empty artist",
         {},
         CopyrightInfo{"N", ""},
         done,
         writeBoth,
         "N",
         "",
         std::nullopt,
         {{0x01, 0x00, 0x00}, {0x02, 'N', 0x00, 0x00, 0x00}}},
        {"the artist refused",
         {{0x1016, simcam::Fault::respond(0x2002)}},
         CopyrightInfo{"Name", "Ann"},
         failed,
         {writeBoth.front()},
         "old",
         "old",
         LogLine{LogLevel::ERROR, DefaultLogTag, "IPPTSettingService: failed to set copyright artist"}},
        {"the name refused after the artist",
         {{0x1016, passing()}, {0x1016, simcam::Fault::respond(0x2002)}},
         CopyrightInfo{"Name", "Ann"},
         failed,
         writeBoth,
         "old",
         "Ann",
         LogLine{LogLevel::ERROR, DefaultLogTag, "IPPTSettingService: failed to set copyright name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new camera per case, because a write changes the stored texts.
        CopyrightRig camera;
        // Injected after the connect made by the constructor, which could otherwise use the faults
        // up.
        for (const auto& [operation, fault] : c.faults) camera.rig.camera->injectFault(operation, fault);
        // Starts after the connect too, so that its log lines are not counted.
        ScopedLogCapture log;
        EXPECT_EQ(camera.answer(c.write), c.expected);
        // Must run before takeOperations, which clears the log that dataOut reads.
        if (!c.dataOut.empty()) {
            EXPECT_EQ(camera.dataOut(), c.dataOut);
        }
        EXPECT_EQ(takeOperations(*camera.rig.camera), c.operations);
        // Compared after refused writes as well, to show that the old text survived or that just
        // the artist changed.
        EXPECT_EQ(camera.text(NameProperty), c.cameraName);
        EXPECT_EQ(camera.text(ArtistProperty), c.cameraArtist);
        // The copyright lines at WARN or above (a refused transaction also logs its own).
        std::vector<LogLine> warnings;
        for (const auto& line : log.takeLines()) {
            if (line.level >= LogLevel::WARN && line.message.find("copyright") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        // Exactly the one expected line or none, so a repeated warning fails too.
        EXPECT_EQ(warnings, c.log ? std::vector<LogLine>{*c.log} : std::vector<LogLine>{});
    }
}

// The UTF-16LE units of `text` as iconv writes them.
std::vector<uint8_t> utf16le(const std::string& text) {
    // iconv serves as a reference independent of the code under test. printf %s adds no newline,
    // and naming UTF-16LE makes iconv leave out a byte order mark, so nothing but the text's own
    // units comes back.
    const std::string bytes = commandOutput("printf %s " + shellQuoted(text) + " | iconv -f UTF-8 -t UTF-16LE");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(Copyright, NonAsciiTextsRoundTripAsUtf16) {
    // Starts from empty texts, so leftovers of an earlier value cannot pass for a round trip.
    CopyrightRig camera("", "");
    // Two- and three-byte characters and one outside the basic plane (a surrogate pair), each within 20 bytes.
    const CopyrightInfo info{"\u00a9 J\u00fcrgen \u00d8", "\u5c71\u7530 \U0001F4F7"};
    ASSERT_EQ(camera.answer(info).code, ResultCode::SUCCESS);
    const auto data = camera.dataOut();
    // Stops the test here on a mismatch, since both entries are indexed below.
    ASSERT_EQ(data.size(), 2u);
    // The artist is paired with the first data phase because it is written first.
    for (const auto& [sent, text] : {std::pair{data[0], info.artist}, std::pair{data[1], info.name}}) {
        auto expected = utf16le(text);
        // Two bytes per unit, plus one for the terminator added below. The artist has 5 units, as
        // the character outside the basic plane takes two, so its count is 6; the name has 10
        // units and count 11.
        expected.insert(expected.begin(), static_cast<uint8_t>(expected.size() / 2 + 1));
        expected.insert(expected.end(), {0, 0});
        EXPECT_EQ(sent, expected) << text;
    }
    EXPECT_EQ(camera.text(NameProperty), info.name);
    EXPECT_EQ(camera.text(ArtistProperty), info.artist);
    // Reading back through the service checks decoding as well, where the lines above covered
    // encoding and the stored text.
    const Result read = camera.answer(std::nullopt);
    ASSERT_EQ(read.code, ResultCode::SUCCESS);
    EXPECT_EQ(read.payload->copyrightInfo, info);
}

} // namespace
} // namespace kavro_test
