#include "media/MediaServiceImpl.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/SettingsDbFixture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TiffBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace libkavro;
using kavro_test::imageFixture;
using kavro_test::readFileBytes;
using kavro_test::writeFileBytes;

namespace {

// A raw-style TIFF with three previews: the main image's own strip (not a preview), a small JPEG in a
// sub-directory, a large one in the second directory's strip, and a raw thumbnail strip; the large JPEG ends
// the file exactly.
std::vector<uint8_t> tiffWithThreePreviews() {
    const std::vector<uint8_t> raw(192, 0x5A);
    const std::vector<uint8_t> small = readFileBytes(imageFixture("plain.jpg"));
    const std::vector<uint8_t> large = readFileBytes(imageFixture("exif-le.jpg"));
    const auto build = [&](uint32_t rawAt, uint32_t smallAt, uint32_t largeAt) {
        kavro_test::TiffBuilder b(LSB_FIRST);
        b.addIfd({b.longEntry(254, 0), b.shortEntry(256, 8), b.shortEntry(257, 8), b.shortEntry(259, 1),
                  b.shortEntry(262, 2), b.longEntry(273, rawAt), b.shortEntry(277, 3),
                  b.longEntry(279, static_cast<uint32_t>(raw.size())), b.pointer(330, 2)},
                 true);
        b.addIfd({b.longEntry(254, 1), b.shortEntry(256, 64), b.shortEntry(257, 48), b.shortEntry(259, 7),
                  b.shortEntry(262, 6), b.longEntry(273, largeAt), b.shortEntry(277, 3),
                  b.longEntry(279, static_cast<uint32_t>(large.size()))},
                 true);
        b.addIfd({b.longEntry(254, 1), b.shortEntry(256, 32), b.shortEntry(257, 24), b.shortEntry(259, 6),
                  b.longEntry(513, smallAt), b.longEntry(514, static_cast<uint32_t>(small.size()))});
        return b.build();
    };
    // Offsets are inline LONGs, so the directories are as long with the real offsets as with zeros.
    const auto rawAt = static_cast<uint32_t>(build(0, 0, 0).size());
    const auto smallAt = rawAt + static_cast<uint32_t>(raw.size());
    const auto largeAt = smallAt + static_cast<uint32_t>(small.size());
    std::vector<uint8_t> file = build(rawAt, smallAt, largeAt);
    for (const auto* part : {&raw, &small, &large}) {
        file.insert(file.end(), part->begin(), part->end());
    }
    return file;
}

// A raw-style TIFF whose only "preview" is `bytes` at the end of the file, named by `entries` (placed with
// the offset 0 first, then at the real offset).
std::vector<uint8_t> tiffWithPreview(const std::vector<uint8_t>& bytes,
                                     const std::function<std::vector<kavro_test::TiffBuilder::Entry>(
                                         const kavro_test::TiffBuilder&, uint32_t offset, uint32_t length)>& entries) {
    const auto build = [&](uint32_t offset) {
        kavro_test::TiffBuilder b(LSB_FIRST);
        b.addIfd(entries(b, offset, static_cast<uint32_t>(bytes.size())), true);
        return b.build();
    };
    std::vector<uint8_t> file = build(static_cast<uint32_t>(build(0).size()));
    file.insert(file.end(), bytes.begin(), bytes.end());
    return file;
}

std::vector<uint8_t> exifToolBinary(const std::string& tag, const std::string& path) {
    const auto output = kavro_test::runCommand("exiftool -b -" + tag + " " + kavro_test::shellQuoted(path));
    EXPECT_EQ(output.status, 0) << output.text;
    return {output.text.begin(), output.text.end()};
}

class EmbeddedJpg : public ::testing::Test {
protected:
    kavro_test::TempDir folder;
    kavro_test::ScopedLogLines log;

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        writeFileBytes(folder / name, bytes);
        return (folder / name).string();
    }
};

TEST_F(EmbeddedJpg, LargestPreviewIsCopiedAsExiftoolExtractsIt) {
    struct Case {
        std::string source;
        std::string exifToolTag; // the name exiftool gives the largest preview of that file
    };
    const std::vector<Case> cases = {
        {write("three-previews.tif", tiffWithThreePreviews()), "PreviewImage"},
        {imageFixture("exif-le.tif").string(), "PreviewImage"},
        {imageFixture("exif-be.tif").string(), "PreviewImage"},
        {imageFixture("exif-le.jpg").string(), "ThumbnailImage"},
        {imageFixture("exif-be.jpg").string(), "ThumbnailImage"},
        {imageFixture("no-xmp.jpg").string(), "ThumbnailImage"},
    };
    const std::string output = (folder / "preview.jpg").string();
    for (const Case& c : cases) {
        // A longer earlier output must not survive behind the new bytes.
        writeFileBytes(output, std::vector<uint8_t>(100000, 0xEE));
        EXPECT_EQ(MediaServiceImpl::extractEmbeddedJpg(c.source, output), Result(ResultCode::SUCCESS)) << c.source;
        const auto expected = exifToolBinary(c.exifToolTag, c.source);
        ASSERT_FALSE(expected.empty()) << c.source;
        EXPECT_EQ(readFileBytes(output), expected) << c.source;
    }
    EXPECT_EQ(readFileBytes(output), exifToolBinary("ThumbnailImage", imageFixture("no-xmp.jpg").string()));
    for (const auto& [level, message] : log->lines()) {
        EXPECT_LT(level, LogLevel::ERROR) << message;
    }
}

TEST_F(EmbeddedJpg, FailuresAreNamedAndNeverSuccess) {
    // A reduced image of 8 x 8 uncompressed RGB pixels in strips, as raw files carry them: no JPEG preview.
    const auto rgbThumbnail = tiffWithPreview(std::vector<uint8_t>(192, 0x5A), [](const auto& b, uint32_t at,
                                                                                  uint32_t length) {
        return std::vector{b.longEntry(254, 1),  b.shortEntry(256, 8), b.shortEntry(257, 8), b.shortEntry(259, 1),
                           b.shortEntry(262, 2), b.longEntry(273, at), b.shortEntry(277, 3), b.longEntry(279, length)};
    });
    // A JPEG interchange format entry that points at bytes of some other kind.
    const auto notAJpeg = tiffWithPreview(std::vector<uint8_t>(192, 0x5A), [](const auto& b, uint32_t at,
                                                                              uint32_t length) {
        return std::vector{b.shortEntry(256, 8), b.shortEntry(257, 8), b.longEntry(513, at), b.longEntry(514, length)};
    });
    std::vector<uint8_t> cut = tiffWithThreePreviews();
    cut.pop_back(); // the largest preview now reaches one byte past the end
    const std::string text = write("notes.txt", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    const std::string good = imageFixture("exif-le.tif").string();
    const std::string output = (folder / "out.jpg").string();
    struct Case {
        std::string source;
        std::string output;
        ResultCode code;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {(folder / "missing.jpg").string(), output, ResultCode::DOES_NOT_EXIST,
         "extractEmbeddedJpg: Could not open source file"},
        {text, output, ResultCode::DOES_NOT_EXIST, "extractEmbeddedJpg: Failed to load exif information"},
        {imageFixture("plain.jpg").string(), output, ResultCode::DOES_NOT_EXIST,
         "extractEmbeddedJpg: Could not find any embedded images"},
        {write("cut.tif", cut), output, ResultCode::OPERATION_FAILED, "extractEmbeddedJpg: invalid embedded offset"},
        {write("rgb-thumbnail.tif", rgbThumbnail), output, ResultCode::DOES_NOT_EXIST,
         "extractEmbeddedJpg: Could not find any embedded images"},
        {write("not-a-jpeg.tif", notAJpeg), output, ResultCode::OPERATION_FAILED,
         "extractEmbeddedJpg: embedded image is not a JPEG"},
        {good, (folder / "no-such-folder" / "out.jpg").string(), ResultCode::DOES_NOT_EXIST,
         "extractEmbeddedJpg: Could not open output file"},
        // The device takes the bytes into the stream's buffer and refuses them when they are written.
        {good, "/dev/full", ResultCode::OPERATION_FAILED,
         "extractEmbeddedJpg: Could not write the whole embedded image"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MediaServiceImpl::extractEmbeddedJpg(c.source, c.output), Result(c.code, makeResultPayload()))
            << c.logLine;
        EXPECT_TRUE(log->contains(LogLevel::ERROR, c.logLine)) << c.logLine;
    }
    EXPECT_FALSE(std::filesystem::exists(output)); // no case left anything there
}

} // namespace
