/*
 * Checks the parser of the PTP DeviceInfo dataset, and the connection that stores its result,
 * against bytes packed independently by a Python script. The script's hex output is turned back
 * into bytes, parsed and compared field by field; the same bytes are then cut short at each
 * length. Hand-made variants of the 35-byte empty dataset cover counts and texts that do not fit.
 * Running the tests needs a Python interpreter, and codeOf turns a thrown error into a code that
 * can be compared.
 */
#include <gtest/gtest.h>

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTDeviceInfo.h"
#include "foundation/Result.h"
#include "support/Shell.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

// A DeviceInfo dataset as Python's struct packs it: little-endian, PTP strings as a count byte and UTF-16LE units
// with their terminator, arrays as a 32-bit count and 16-bit elements.
const char* const DatasetScript = R"PY(
import struct, sys
def s(t):
    if not t: return b'\x00'
    u = t.encode('utf-16-le') + b'\x00\x00'
    return bytes([len(u) // 2]) + u
def a(v): return struct.pack('<I', len(v)) + b''.join(struct.pack('<H', x) for x in v)
d = struct.pack('<HIH', 100, 0x00000006, 110) + s('Kävro PTP Extensions') + struct.pack('<H', 1)
d += a([0x1001, 0x1002, 0x9005, 0x901D]) + a([0x4002]) + a([0x5001, 0xD61A]) + a([]) + a([0x3801, 0x3000])
d += s('KÄVRO') + s('KAVRO HESMO7 \U0001D11E') + s('01.02.00') + s('SN-ß-0042')
sys.stdout.write(d.hex())
)PY";

// Reads two hex digits for each byte: the dataset starts with 100 as a 16-bit number, printed as
// "6400" and read back as 0x64, 0x00.
std::vector<uint8_t> datasetFromPython() {
    const std::string hex = commandOutputLine(python() + " -c " + shellQuoted(DatasetScript));
    std::vector<uint8_t> bytes;
    // Written as i + 1 < size, so that empty output gives no bytes and an odd last digit is not
    // read as half a pair.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// SUCCESS means that the call threw nothing. Only LibkavroException is translated; any other
// exception escapes and fails the test.
ResultCode codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const LibkavroException& error) {
        return error.getResult().code;
    }
    return ResultCode::SUCCESS;
}

TEST(DeviceInfoTest, ReadsEveryFieldAsPythonPacksIt) {
    const auto bytes = datasetFromPython();
    const IPPTDeviceInfo info = parseIPPTDeviceInfo(bytes);
    EXPECT_EQ(info.standardVersion, 100);
    EXPECT_EQ(info.vendorExtensionId, 6u);
    EXPECT_EQ(info.vendorExtensionVersion, 110);
    EXPECT_EQ(info.vendorExtensionDesc, "Kävro PTP Extensions");
    EXPECT_EQ(info.functionalMode, 1);
    EXPECT_EQ(info.operationsSupported, (std::vector<uint16_t>{0x1001, 0x1002, 0x9005, 0x901D}));
    EXPECT_EQ(info.eventsSupported, std::vector<uint16_t>{0x4002});
    EXPECT_EQ(info.devicePropertiesSupported, (std::vector<uint16_t>{0x5001, 0xD61A}));
    EXPECT_TRUE(info.captureFormats.empty());
    EXPECT_EQ(info.imageFormats, (std::vector<uint16_t>{0x3801, 0x3000}));
    EXPECT_EQ(info.manufacturer, "KÄVRO");
    EXPECT_EQ(info.model, "KAVRO HESMO7 \U0001D11E"); // a surrogate pair on the wire
    EXPECT_EQ(info.deviceVersion, "01.02.00");
    EXPECT_EQ(info.serialNumber, "SN-ß-0042");
}

TEST(DeviceInfoTest, TheEmptyDatasetIsThirtyFiveBytes) {
    // 35 is the sum of the fixed parts: 8 bytes of version fields, 1 for an empty description, 2
    // for the functional mode, five array counts of 4 bytes and four string counts of 1 byte.
    std::vector<uint8_t> bytes(35, 0);
    bytes[0] = 100;
    const IPPTDeviceInfo info = parseIPPTDeviceInfo(bytes);
    EXPECT_EQ(info, (IPPTDeviceInfo{.standardVersion = 100}));
    // Removes the serial number's count byte: even an empty string has to be present.
    bytes.pop_back();
    EXPECT_EQ(codeOf([&] { parseIPPTDeviceInfo(bytes); }), ResultCode::DATA_INVALID);
}

TEST(DeviceInfoTest, EveryTruncationIsRejectedAndLeavesThePreviousInfo) {
    const auto bytes = datasetFromPython();
    auto connection = std::make_shared<IPPTConnectionServiceImpl>(Dependencies{});
    EXPECT_FALSE(connection->isOperationSupported(IPPTOpCode::GetDeviceInfo)); // nothing read yet
    connection->setDeviceInfoData(bytes);
    // Kept for the comparison at the end: a parse that fails halfway must not leave some fields
    // replaced.
    const IPPTDeviceInfo complete = connection->getDeviceInfo();
    EXPECT_TRUE(connection->isOperationSupported(IPPTOpCode::KAOpenSession));
    EXPECT_FALSE(connection->isOperationSupported(IPPTOpCode::GetLensParameter));
    // Starts at the empty buffer and stops one byte short of the whole dataset, the only length
    // that would be accepted.
    for (size_t size = 0; size < bytes.size(); ++size) {
        // Each prefix lives in a buffer of its own size, so that a read past it is a sanitizer error.
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(codeOf([&] { connection->setDeviceInfoData(prefix); }), ResultCode::DATA_INVALID) << size;
    }
    EXPECT_EQ(connection->getDeviceInfo(), complete);
}

TEST(DeviceInfoTest, CountsBeyondTheDataAndBrokenTextsAreRejected) {
    // The empty dataset: the operations count at bytes 11 to 14, the serial number's count byte last.
    std::vector<uint8_t> empty(35, 0);
    auto hugeCount = empty;
    // The count becomes 0xFFFFFFFF. Doubled to a byte length in 32 bits it would wrap to
    // 0xFFFFFFFE, so the bound has to hold for such values too.
    std::fill(hugeCount.begin() + 11, hugeCount.begin() + 15, 0xFF);
    auto longString = empty;
    // Promises 127 units, or 254 bytes, with nothing behind the count.
    longString.back() = 0x7F;
    auto surrogate = empty;
    surrogate.pop_back();
    // Replaces the empty serial number by one of two units: 0xD800, the first half of a surrogate
    // pair, and then the terminator where the second half belongs. The length is right, so only
    // the text itself can be the cause of the refusal.
    surrogate.insert(surrogate.end(), {0x02, 0x00, 0xD8, 0x00, 0x00});
    for (const auto& [name, bytes] :
         std::vector<std::pair<const char*, std::vector<uint8_t>>>{{"operation count past the end", hugeCount},
                                                                   {"string count past the end", longString},
                                                                   {"unpaired surrogate", surrogate}}) {
        EXPECT_EQ(codeOf([&bytes = bytes] { parseIPPTDeviceInfo(bytes); }), ResultCode::DATA_INVALID) << name;
    }
}

} // namespace
