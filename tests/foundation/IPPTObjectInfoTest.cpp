#include "foundation/IPPTObjectInfo.h"

#include "simbus/Bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A dataset whose fixed part holds the bytes 0, 1, 2, ..., followed by `strings` as PTP strings.
std::vector<uint8_t> objectInfoBytes(const std::vector<std::string>& strings, size_t fixedPart = 52) {
    simcam::ByteWriter writer;
    for (size_t i = 0; i < fixedPart; ++i) writer.u8(static_cast<uint8_t>(i));
    for (const auto& text : strings) writer.string(text);
    return writer.take();
}

// `bytes` followed by a PTP string of two units whose first is an unpaired high surrogate.
std::vector<uint8_t> withUnpairedSurrogate(std::vector<uint8_t> bytes) {
    bytes.insert(bytes.end(), {0x02, 0x3D, 0xD8, 0x41, 0x00});
    return bytes;
}

TEST(IPPTObjectInfoTest, ReadsNothingOutsideTheReceivedBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::optional<std::vector<std::string>> expected; // name, capture date, modification date
    };
    auto whole = objectInfoBytes({"IMG_0001.JPG", "20261214T031500", "20261214T031501", ""});
    auto cutInName = objectInfoBytes({"IMG_0001.JPG"});
    cutInName.resize(cutInName.size() - 3);
    auto cutInDate = objectInfoBytes({"IMG_0001.JPG", "20261214T031500"});
    cutInDate.pop_back();
    const std::vector<Case> cases = {
        {objectInfoBytes({}, 51), std::nullopt},
        {objectInfoBytes({}), std::nullopt}, // 52 bytes: no room even for the name's count
        {objectInfoBytes({""}), std::vector<std::string>{"", "", ""}},
        {whole, std::vector<std::string>{"IMG_0001.JPG", "20261214T031500", "20261214T031501"}},
        {cutInName, std::nullopt},
        {cutInDate, std::vector<std::string>{"IMG_0001.JPG", "", ""}},
        {objectInfoBytes({"IMG_0001.JPG", "20261214T031500"}),
         std::vector<std::string>{"IMG_0001.JPG", "20261214T031500", ""}},
        {withUnpairedSurrogate(objectInfoBytes({})), std::nullopt},
        {withUnpairedSurrogate(objectInfoBytes({"IMG_0001.JPG"})), std::vector<std::string>{"IMG_0001.JPG", "", ""}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // An exact-size heap copy, so that ASan sees any read past the end.
        const std::vector<uint8_t> bytes(cases[i].bytes);
        const auto info = libkavro::parseIPPTObjectInfo(bytes);
        ASSERT_EQ(info.has_value(), cases[i].expected.has_value()) << i;
        if (!info) continue;
        EXPECT_EQ((std::vector<std::string>{info->filename, info->captureDate, info->modificationDate}),
                  *cases[i].expected)
            << i;
        EXPECT_EQ(info->dataset.storageId, 0x03020100u) << i; // the fixed part as received, little-endian
        EXPECT_EQ(info->dataset.objectFormat, 0x0504u) << i;
        EXPECT_EQ(info->dataset.associationType, 0x2B2Au) << i;
        EXPECT_EQ(info->dataset.sequenceNumber, 0x33323130u) << i;
    }
}

} // namespace
