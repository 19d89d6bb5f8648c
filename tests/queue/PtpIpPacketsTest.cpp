/*
 * Checks the PTP/IP packet code in both directions against bytes written out by hand. Encoders are
 * compared with golden hexadecimal text, and decoders are fed bodies parsed from such text, that
 * is, packets without their 8-byte header. Bodies of a wrong size must end in an exception whose
 * exact message is compared, and a failure hook passed to a decoder must hear that message before
 * anything is thrown. The small helpers at the top turn bytes, text and exceptions into values
 * that the case tables can hold.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "foundation/StringUtils.h"
#include "queue/ptp/PtpIpPackets.h"

using namespace libkavro;

namespace {

// Copies any container with begin and end into a vector, so that encoders with different return
// types fit the one bytes field of the cases table.
template <typename Bytes>
std::vector<uint8_t> toVector(const Bytes& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Hexadecimal text with the blanks of a readable table removed.
std::string compact(std::string text) {
    std::erase(text, ' ');
    return text;
}

// Blanks go first, then two digits make one byte: "0120 0500" becomes 01 20 05 00. An odd last
// digit would be dropped silently, so keep the digits of a table entry paired.
std::vector<uint8_t> fromHex(const std::string& text) {
    const std::string digits = compact(text);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Returns the message of the library exception that the action throws, or an empty string when it
// returns normally, which then fails against an expected message. The result code is checked here
// too, so callers compare text only. Exceptions of other types pass through to the test.
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const LibkavroException& error) {
        EXPECT_EQ(error.getResult().code, ResultCode::DATA_INVALID);
        return error.what();
    }
    return "";
}

} // namespace

// The bytes of every packet type the library writes, and of the ones the camera sends, little-endian.
TEST(PtpIpPacketsTest, EncodesEveryPacketTypeToItsGoldenBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* golden;
    };
    // The first four bytes are the whole length, header included. The init command request is 0x24
    // = 36: 8 of header, 16 of guid, 8 for "XOV" with its terminator in two-byte units, and 4 of
    // version. An operation request is 18 bytes plus 4 for each argument, so three make 0x1e = 30.
    // The argument of the event's encode is the number of parameters written: with 1, the trailing
    // zero fields stay out of the packet.
    const std::vector<Case> cases = {
        {"1 init command request", PtpIpInitCommandRequest{{}, "XOV", PtpIpProtocolVersion}.encode(),
         "24000000 01000000 00000000000000000000000000000000 5800 4f00 5600 0000 00000100"},
        {"3 init event request", toVector(encodeInitEventRequest(7)), "0c000000 03000000 07000000"},
        {"4 init event ack", toVector(encodeInitEventAck()), "08000000 04000000"},
        {"6 request, no argument", IPPTOperationReq{0, 0x1001, 0, {}}.encode(),
         "12000000 06000000 00000000 0110 00000000"},
        {"6 request, three arguments", IPPTOperationReq{1, 0x1007, 7, {0xFFFFFFFF, 0, 0x3001}}.encode(),
         "1e000000 06000000 01000000 0710 07000000 ffffffff 00000000 01300000"},
        {"6 request, five arguments", IPPTOperationReq{2, 0x9804, 0x01020304, {1, 2, 3, 4, 5}}.encode(),
         "26000000 06000000 02000000 0498 04030201 01000000 02000000 03000000 04000000 05000000"},
        {"7 response, two parameters", IPPTOperationResp{0x2001, 5, {1, 0x2A}}.encode(),
         "16000000 07000000 0120 05000000 01000000 2a000000"},
        {"8 event, one parameter", IPPTEvent{0x4006, 0, 0xD010, 0, 0}.encode(1),
         "12000000 08000000 0640 00000000 10d00000"},
        {"9 start data", toVector(PtpIpStartData{9, 2500}.encode()), "14000000 09000000 09000000 c409000000000000"},
        {"9 start data beyond 32 bits", toVector(PtpIpStartData{9, 0x100000005}.encode()),
         "14000000 09000000 09000000 0500000001000000"},
        {"10 data head", toVector(encodeDataHeader(IPPTPacketType::PTData, 9, 1000)), "f4030000 0a000000 09000000"},
        {"11 cancel", toVector(encodeCancel(3)), "0c000000 0b000000 03000000"},
        {"12 end data head", toVector(encodeDataHeader(IPPTPacketType::PTEndData, 9, 500)),
         "00020000 0c000000 09000000"},
        {"13 probe request", toVector(encodeProbeRequest()), "08000000 0d000000"},
        {"14 probe response", toVector(encodeProbeResponse()), "08000000 0e000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uint8vectorToHex(c.bytes), compact(c.golden));
        // The span takes its fixed size from the pointer without asking the vector, so a case must
        // hold at least a full header.
        const auto header =
            PtpIpHeader::decode(std::span<const uint8_t, PtpIpHeaderSize>(c.bytes.data(), PtpIpHeaderSize));
        // A data head announces bytes that are sent after it: for a payload of 1000 its length
        // field says 0x3f4 = 1012, while the encoded head itself has 12. Such cases are recognised
        // by "head" in their name, so a new case with that word skips the length check.
        const bool headOnly = std::string(c.name).find("head") != std::string::npos;
        if (!headOnly) {
            EXPECT_EQ(header.length, c.bytes.size());
        }
    }
}

// The result is 2 only when both arguments are true; either one alone gives 1, and neither gives
// 0.
TEST(PtpIpPacketsTest, DataPhaseInfoFollowsTheStandardFlag) {
    EXPECT_EQ(dataPhaseInfo(false, false), 0u);
    EXPECT_EQ(dataPhaseInfo(true, false), 1u);
    EXPECT_EQ(dataPhaseInfo(false, true), 1u);
    EXPECT_EQ(dataPhaseInfo(true, true), 2u);
}

TEST(PtpIpPacketsTest, DecodesTheBodiesACameraSends) {
    // Response: (length - 14) / 4 parameters, rounded down, leftovers ignored.
    struct ResponseCase {
        const char* body;
        std::vector<uint32_t> params;
    };
    // The 14 in the formula counts the 8-byte header, so a body has 6 fixed bytes. The second body
    // has 13: 7 remain after the fixed part, which is one parameter and 3 ignored bytes.
    for (const auto& c : std::vector<ResponseCase>{{"0120 05000000 01000000 02000000", {1, 2}},
                                                   {"0120 05000000 01000000 020000", {1}},
                                                   {"0120 05000000", {}}}) {
        SCOPED_TRACE(c.body);
        const auto response = IPPTOperationResp::decodeBody(fromHex(c.body));
        EXPECT_EQ(response.responseCode, 0x2001);
        EXPECT_EQ(response.transactionId, 5u);
        EXPECT_EQ(response.params, c.params);
    }

    // The name has no length field: it ends at the zero unit, and the version is read from the 4
    // bytes behind it. A wrong end of the name would therefore show up in the version as well.
    const auto ack = PtpIpInitCommandAck::decodeBody(
        fromHex("01000000 000102030405060708090a0b0c0d0e0f 5300 4900 4d00 0000 00000100"));
    EXPECT_EQ(ack.connectionNumber, 1u);
    EXPECT_EQ(ack.guid[15], 0x0f);
    EXPECT_EQ(ack.friendlyName, "SIM");
    EXPECT_EQ(ack.protocolVersion, 0x00010000u);

    // The head alone: a camera's name and version are not looked at, whatever they hold.
    const auto head = PtpIpInitCommandAck::decodeHead(fromHex("07000000 000102030405060708090a0b0c0d0e0f 5300"));
    // These 22 bytes are 4 of connection number, 16 of guid and one name unit without a
    // terminator.
    EXPECT_EQ(head.connectionNumber, 7u);
    EXPECT_EQ(head.guid[1], 0x01);

    // The total is 64 bits wide with its low half first: 5 and then 1 make 0x100000005. A decoder
    // that kept 32 bits would answer 5.
    const auto start = PtpIpStartData::decodeBody(fromHex("09000000 0500000001000000"));
    EXPECT_EQ(start.transactionId, 9u);
    EXPECT_EQ(start.totalLength, 0x100000005u);

    struct EventCase {
        const char* body;
        IPPTEvent event;
    };
    // Parameters that the body leaves out must read as zero, as in the 6-byte event.
    for (const auto& c : std::vector<EventCase>{{"0940 07000000", {0x4009, 7, 0, 0, 0}},
                                                {"0640 00000000 10d00000", {0x4006, 0, 0xD010, 0, 0}},
                                                {"0240 00000000 01000000 02000000 03000000", {0x4002, 0, 1, 2, 3}}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(IPPTEvent::decodeBody(fromHex(c.body)), c.event);
    }
}

// A body of the wrong size is refused with a reason, never read past its end.
TEST(PtpIpPacketsTest, RefusesBodiesOfTheWrongSize) {
    struct Case {
        const char* name;
        std::function<void()> decode;
        const char* message;
    };
    // Both ack bodies have 24 bytes but fail differently: the first ends its name and has nothing
    // left for the version, the second runs out while still looking for the terminator. The event
    // with four parameters has 2 + 4 + 16 = 22 bytes, so it is refused for being too long although
    // it is aligned.
    const std::vector<Case> cases = {
        {"response without its transaction id", [] { IPPTOperationResp::decodeBody(fromHex("0120 0500")); },
         "Error operation response body of 4 bytes is too short"},
        {"event shorter than code and transaction id", [] { IPPTEvent::decodeBody(fromHex("0640 0000")); },
         "Error event body of 4 bytes: expected 6, 10, 14 or 18"},
        {"event with a partial parameter", [] { IPPTEvent::decodeBody(fromHex("0640 00000000 10d0")); },
         "Error event body of 8 bytes: expected 6, 10, 14 or 18"},
        {"event with four parameters", [] { IPPTEvent::decodeBody(std::vector<uint8_t>(22)); },
         "Error event body of 22 bytes: expected 6, 10, 14 or 18"},
        {"start data without its total", [] { PtpIpStartData::decodeBody(fromHex("09000000 c4090000")); },
         "Error start data body of 8 bytes, expected 12"},
        {"ack without its version",
         [] { PtpIpInitCommandAck::decodeBody(fromHex("01000000 00000000000000000000000000000000 5300 0000")); },
         "Error init command ack body of 24 bytes is too short"},
        {"ack whose name has no terminator",
         [] { PtpIpInitCommandAck::decodeBody(fromHex("01000000 00000000000000000000000000000000 5300 4900")); },
         "Error init command ack body of 24 bytes is too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownText(c.decode), c.message);
    }
}

// The network road drops its connection from the hook: it hears of each failure first, and an exception it
// throws is the one that leaves; a hook that returns leaves the decoder's own.
TEST(PtpIpPacketsTest, AFailureHookHearsOfTheFailureFirst) {
    // One list collects the messages of all four decoders in call order, so a hook that is called
    // twice, or not at all, breaks the comparison below.
    std::vector<std::string> heard;
    const PtpIpDecodeFailure dropping = [&](const std::string& message) {
        heard.push_back(message);
        throw std::runtime_error("dropped");
    };
    EXPECT_THROW(IPPTOperationResp::decodeBody(fromHex("0120 0500"), dropping), std::runtime_error);
    EXPECT_THROW(PtpIpStartData::decodeBody(fromHex("09000000"), dropping), std::runtime_error);
    EXPECT_THROW(IPPTEvent::decodeBody(fromHex("0640"), dropping), std::runtime_error);
    EXPECT_THROW(PtpIpInitCommandAck::decodeHead(fromHex("07000000 0001"), dropping), std::runtime_error);
    EXPECT_EQ(heard, (std::vector<std::string>{"Error operation response body of 4 bytes is too short",
                                               "Error start data body of 4 bytes, expected 12",
                                               "Error event body of 2 bytes: expected 6, 10, 14 or 18",
                                               "Error init command ack body of 6 bytes is too short"}));

    // Emptied so that the count at the end covers the returning hook alone.
    heard.clear();
    const PtpIpDecodeFailure listening = [&](const std::string& message) { heard.push_back(message); };
    EXPECT_EQ(thrownText([&] { IPPTOperationResp::decodeBody(fromHex("0120"), listening); }),
              "Error operation response body of 2 bytes is too short");
    EXPECT_EQ(heard.size(), 1u);
}

TEST(PtpIpPacketsTest, RefusesRequestsThePacketCannotHold) {
    // Five arguments are the limit. The code here is INVALID_PARAMETER, not the DATA_INVALID of
    // the decoders, so thrownText cannot be used.
    try {
        IPPTOperationReq{0, 0x1001, 0, {1, 2, 3, 4, 5, 6}}.encode();
        FAIL() << "six arguments were encoded";
    } catch (const LibkavroException& error) {
        EXPECT_EQ(error.getResult().code, ResultCode::INVALID_PARAMETER);
    }
    // The 12 bytes of the head are added to the payload size: 4294967295 + 12 no longer fits the
    // 32-bit length field and would wrap to 11.
    EXPECT_THROW(encodeDataHeader(IPPTPacketType::PTData, 0, uint64_t{UINT32_MAX}), LibkavroException);
}
