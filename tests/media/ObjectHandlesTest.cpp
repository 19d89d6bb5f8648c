/*
 * Checks how a 32-bit object handle is taken apart: the top nibble gives the storage, the 24 bits
 * in the middle give the id as hex text, and the lowest nibble gives the file format, which also
 * depends on the camera model. One test runs the three decoders over a table of handles, and the
 * other sweeps the low nibble through its 16 values.
 */
#include "media/ObjectHandles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace libkavro;

namespace {

struct HandleCase {
    uint32_t handle;
    CameraModel model;
    std::optional<CameraStorage> storage;
    std::string id;
    std::optional<FileFormat> format;
};

// Storage, id and format decoded independently: the nibbles must not leak into each other.
TEST(ObjectHandlesTest, DecodesStorageIdAndFormat) {
    using enum CameraModel;
    // 0x80012342 splits into 8, 0x001234 and 2: SD card, id "0x1234" without its leading zeros,
    // and a JPG. In 0x10000012 the top nibble 1 names no storage, yet id and format still decode.
    const HandleCase cases[] = {
        {0x80012342, KAVRO_TEVU, CameraStorage::SD_CARD, "0x1234", FileFormat::FULL_SIZE_JPG},
        {0x40000011, KAVRO_TEVU, CameraStorage::CF_CARD, "0x1", FileFormat::FULL_SIZE_DNG},
        {0xC0000019, KAVRO_TEVU, CameraStorage::INTERNAL, "0x1", FileFormat::VIDEO},
        {0x10000012, KAVRO_TEVU, std::nullopt, "0x1", FileFormat::FULL_SIZE_JPG},
        {0xFFFFFFFF, KAVRO_TEVU, std::nullopt, "0xffffff", std::nullopt},
        {0x00000000, UNKNOWN, std::nullopt, "0x0", std::nullopt},
        {0x8ABCDEF0, KAVRO_TEVU, CameraStorage::SD_CARD, "0xabcdef", std::nullopt},
        // 8 is video only on the three models that number video files so.
        {0x80000108, KAVRO_NUBREX, CameraStorage::SD_CARD, "0x10", FileFormat::VIDEO},
        {0x80000108, KAVRO_GORVANTE, CameraStorage::SD_CARD, "0x10", FileFormat::VIDEO},
        {0x80000108, KAVRO_MULDEX, CameraStorage::SD_CARD, "0x10", FileFormat::VIDEO},
        {0x80000108, KAVRO_FESK, CameraStorage::SD_CARD, "0x10", std::nullopt},
        {0x80000108, KAVRO_ZEMPO, CameraStorage::SD_CARD, "0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.handle << " model " << c.model);
        EXPECT_EQ(getStorageTypeFromHandle(c.handle), c.storage);
        EXPECT_EQ(getObjectIdFromHandleAsString(c.handle), c.id);
        EXPECT_EQ(getFileFormatFromHandle(c.handle, c.model), c.format);
    }
}

// Every low nibble but 1, 2, 8 and 9 names no format on any model.
TEST(ObjectHandlesTest, OnlyFourNibblesNameAFormat) {
    // The model must be one that counts 8 as video; on KAVRO_FESK, for example, nibble 8 would
    // name no format.
    for (uint32_t nibble = 0; nibble < 16; ++nibble) {
        const bool named = nibble == 1 || nibble == 2 || nibble == 8 || nibble == 9;
        EXPECT_EQ(getFileFormatFromHandle(0x80000100 | nibble, CameraModel::KAVRO_NUBREX).has_value(), named) << nibble;
    }
}

} // namespace
