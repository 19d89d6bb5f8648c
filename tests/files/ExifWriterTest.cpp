// The Exif, XMP and rating writer, judged by exiftool and exiv2.
#include "files/Exif.h"

#include "support/ImageFixtures.h"
#include "support/ImageJudges.h"
#include "support/LogCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TiffBuilder.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::ExifToolValue;
using kavro_test::LogLine;

namespace {

using Bytes = std::vector<uint8_t>;

// Every test gets its own fixture object and with it a fresh folder, so the writer works on copies
// and the shared image fixtures stay as they are.
class ExifWriter : public testing::Test {
protected:
    // copy_file throws when the target exists, so a test that copies one fixture more than once
    // has to pass a different `as` each time.
    std::string copyOf(const std::string& fixture, const std::string& as = "") {
        const auto path = folder / (as.empty() ? fixture : as);
        std::filesystem::copy_file(kavro_test::imageFixture(fixture), path);
        return path.string();
    }
    // Warnings that a fixture already draws before anything is written. They are handed to the
    // judges as the known ones, so that a rewritten file is held only to new ones.
    static std::set<std::string> warningsOf(const std::string& fixture) {
        return kavro_test::exifToolWarnings(kavro_test::imageFixture(fixture).string());
    }
    // Positions where two files of equal length differ.
    static std::vector<size_t> differences(const Bytes& a, const Bytes& b) {
        // A mismatch in size is reported but does not end the helper, since ASSERT cannot be used
        // in a function that returns a value. The loop therefore stops at the shorter file.
        EXPECT_EQ(a.size(), b.size());
        std::vector<size_t> at;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (a[i] != b[i]) at.push_back(i);
        return at;
    }

    kavro_test::TempDir folder;
};

TEST_F(ExifWriter, TakesOverAnotherFilesMetadataInLittleEndian) {
    for (const std::string fixture : {"exif-be.jpg", "exif-le.jpg"}) {
        SCOPED_TRACE(fixture);
        // Both rounds copy plain.jpg into the same folder, so the fixture's name keeps the targets
        // apart.
        const auto target = copyOf("plain.jpg", "target-" + fixture);
        const Exif source(kavro_test::imageFixture(fixture).string());
        Exif exif(target);
        // Replaces the metadata in memory only; the target on disk changes with writeImage.
        ASSERT_TRUE(exif.replaceMetadata(source));
        ASSERT_TRUE(exif.writeImage(std::nullopt));

        const auto before = kavro_test::exifToolTags(kavro_test::imageFixture(fixture).string());
        const auto after = kavro_test::exifToolTags(target);
        // The block is written in little-endian order whatever the source used, so the values from
        // exif-be.jpg have to be converted on the way.
        EXPECT_EQ(after.at("File:ExifByteOrder"), ExifToolValue("II"));
        // The thumbnail directory and the interoperability directory are not carried over.
        kavro_test::expectTagsUnchanged(before, after,
                                        {"EXIF:ThumbnailOffset", "EXIF:ThumbnailLength", "EXIF:ThumbnailImage",
                                         "EXIF:ImageWidth", "EXIF:ImageHeight", "EXIF:Compression", "EXIF:InteropIndex",
                                         "EXIF:InteropVersion"});
        // The comparison above merely ignores the thumbnail tags; this makes sure that the
        // thumbnail is really gone.
        EXPECT_EQ(after.count("EXIF:ThumbnailImage"), 0u);
        kavro_test::expectJudgesAccept(target, warningsOf(fixture));

        const Exif reread(target);
        // The order is fixed: main, Exif, GPS.
        ASSERT_EQ(reread.ifds.size(), 3u);
        EXPECT_EQ(reread.ifds[1].type, TiffIfdType::EXIF);
        EXPECT_EQ(reread.ifds[2].type, TiffIfdType::GPS);
        // Compares through the reader as well, so that reader and writer agree on the composed
        // values and not just exiftool.
        EXPECT_EQ(reread.result.composed, source.result.composed);
        EXPECT_EQ(reread.result.xmp, source.result.xmp);
    }
}

TEST_F(ExifWriter, RefusesWhatItCannotWrite) {
    kavro_test::ScopedLogCapture log;
    Exif tiff(kavro_test::imageFixture("exif-le.tif").string());
    const Exif other(kavro_test::imageFixture("exif-le.jpg").string());
    // Clears what reading the two fixtures may have logged, so that the list below holds only the
    // refusals.
    log.takeLines();
    EXPECT_FALSE(tiff.replaceMetadata(other));
    EXPECT_FALSE(tiff.writeImage(std::nullopt));
    // 6 and -1 are the nearest values outside the range of 0 to 5. The rating is refused as such,
    // before the file type matters.
    EXPECT_FALSE(tiff.setImageRating(6, std::nullopt));
    EXPECT_FALSE(tiff.setImageRating(-1, std::nullopt));
    EXPECT_EQ(log.takeLines(),
              (std::vector<LogLine>{
                  {LogLevel::ERROR, "libkavro", "Exif: we can only write Exif to jpg files"},
                  {LogLevel::WARN, "libkavro", "Exif: could not writeImage"},
                  {LogLevel::ERROR, "libkavro", "Exif: invalid rating 6, only values 0-5 are supported"},
                  {LogLevel::ERROR, "libkavro", "Exif: invalid rating -1, only values 0-5 are supported"},
              }));
    // An Exif built from bytes has no path to write to, so both calls have to fail.
    Exif inMemory(kavro_test::readFileBytes(kavro_test::imageFixture("exif-le.jpg")));
    EXPECT_FALSE(inMemory.setImageRating(1, std::nullopt));
    EXPECT_FALSE(inMemory.writeImage(std::nullopt));

    SCOPED_TRACE("a failed rewrite is reported");
    const auto path = copyOf("plain.jpg");
    Exif jpeg(path);
    // The replacement itself succeeds, so the failure below comes from the rewrite into a
    // directory that does not exist.
    ASSERT_TRUE(jpeg.replaceMetadata(other));
    EXPECT_FALSE(jpeg.writeImage((folder / "missing").string()));
    // A failed rewrite must leave the original image as it was, byte for byte.
    EXPECT_EQ(kavro_test::readFileBytes(path), kavro_test::readFileBytes(kavro_test::imageFixture("plain.jpg")));
}

TEST_F(ExifWriter, OverwritesTheRatingDigitInPlace) {
    // Each rating has to differ from the 3 that the fixtures hold, or no byte would change and the
    // count below would be 0. The rows include both ends of the range, 0 and 5.
    struct Case {
        std::string fixture;
        int8_t rating;
    };
    // Attribute and element forms, in JPEG segments and in TIFF tag 700.
    for (const Case& c :
         {Case{"exif-le.jpg", 5}, Case{"exif-be.jpg", 1}, Case{"exif-le.tif", 0}, Case{"exif-be.tif", 4}}) {
        SCOPED_TRACE(c.fixture);
        const auto path = copyOf(c.fixture);
        const auto before = kavro_test::readFileBytes(path);
        const auto tagsBefore = kavro_test::exifToolTags(path);
        ASSERT_TRUE(Exif(path).setImageRating(3, std::nullopt)); // already 3: nothing written
        EXPECT_EQ(kavro_test::readFileBytes(path), before);

        // A new Exif is built for every step, so each one works from the bytes now on disk.
        ASSERT_TRUE(Exif(path).setImageRating(c.rating, std::nullopt));
        const auto after = kavro_test::readFileBytes(path);
        const auto changed = differences(before, after);
        // Exactly one byte may differ and the length stays the same, so no offset in the file has
        // to be adjusted.
        ASSERT_EQ(changed.size(), 1u);
        // The rating is stored as a character: 5 is written as '0' + 5 = '5'.
        EXPECT_EQ(after[changed[0]], '0' + c.rating);
        const auto tagsAfter = kavro_test::exifToolTags(path);
        EXPECT_EQ(tagsAfter.at("XMP:Rating"), ExifToolValue(static_cast<double>(c.rating)));
        kavro_test::expectTagsUnchanged(tagsBefore, tagsAfter, {"XMP:Rating"});
        kavro_test::expectJudgesAccept(path, warningsOf(c.fixture));
        EXPECT_EQ(Exif(path).result.xmp.rating, c.rating);
    }
}

TEST_F(ExifWriter, AddsXmpToAJpegWithoutAndKeepsEverythingElse) {
    for (const int8_t rating : {4, 0}) {
        SCOPED_TRACE(int{rating});
        const auto path = copyOf("no-xmp.jpg", "rated" + std::to_string(rating) + ".jpg");
        const auto tagsBefore = kavro_test::exifToolTags(path);
        // The segment is copied out here because the temporary Exif is gone at the end of the
        // line.
        const auto exifBefore = *Exif(path).jpeg->getSegment(SegmentType::APP1_EXIF);
        const auto bytesBefore = kavro_test::readFileBytes(path);

        Exif exif(path);
        ASSERT_TRUE(exif.setImageRating(rating, folder.path().string()));
        // For the rating 4 the file holds 4 while this object still says 0, so the new rating has
        // to be read through a new Exif.
        EXPECT_EQ(exif.result.xmp.rating, 0); // the template's own digit, read back after the rewrite

        const auto bytesAfter = kavro_test::readFileBytes(path);
        const auto tagsAfter = kavro_test::exifToolTags(path);
        EXPECT_EQ(tagsAfter.at("XMP:Rating"), ExifToolValue(static_cast<double>(rating)));
        // The new segment comes first, so the thumbnail's place in the file moves; the thumbnail stays.
        kavro_test::expectTagsUnchanged(tagsBefore, tagsAfter,
                                        {"XMP:Rating", "XMP:XMPToolkit", "EXIF:ThumbnailOffset"});
        const auto thumbnail = [](const std::string& file) {
            return kavro_test::runCommand("exiftool -b -ThumbnailImage " + kavro_test::shellQuoted(file)).text;
        };
        // The thumbnail's offset is exempt from the comparison above, so its bytes are compared
        // here to show that the moved offset still leads to it.
        EXPECT_EQ(thumbnail(path), thumbnail(kavro_test::imageFixture("no-xmp.jpg").string()));
        // Two empty outputs would also be equal; this rules out that neither file gave a
        // thumbnail.
        EXPECT_GT(thumbnail(path).size(), 100u);
        // The Exif segment, thumbnail included, is copied byte for byte.
        const auto exifAfter = *Exif(path).jpeg->getSegment(SegmentType::APP1_EXIF);
        // The length field counts itself but not the two marker bytes before it, and the position
        // is that of the marker. A length of 100 therefore means 102 bytes to compare.
        EXPECT_TRUE(std::equal(bytesBefore.begin() + exifBefore.position,
                               bytesBefore.begin() + exifBefore.position + exifBefore.length + 2,
                               bytesAfter.begin() + exifAfter.position));
        kavro_test::expectJudgesAccept(path, warningsOf("no-xmp.jpg"));
    }
}

TEST_F(ExifWriter, RatingKeepsTheMakerNote) {
    const auto plain = kavro_test::readFileBytes(kavro_test::imageFixture("plain.jpg"));
    const auto path = (folder / "maker.jpg").string();
    // The helper writes its own start of image marker, so the first two bytes of plain.jpg are
    // left out.
    kavro_test::writeFileBytes(
        path, kavro_test::jpegWithExif(kavro_test::tiffWithMakerNote(10, 0), Bytes(plain.begin() + 2, plain.end())));
    ASSERT_TRUE(Exif(path).setImageRating(2, std::nullopt));
    const Exif rated(path);
    EXPECT_EQ(rated.result.xmp.rating, 2);
    EXPECT_EQ(rated.result.makerNoteNumber, 77u);
    EXPECT_EQ(rated.result.makerNoteString, "Serial 9");
    // The rewrite goes through a temporary file next to the image, which must not be left behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "maker.tmp"));
}

TEST_F(ExifWriter, LeavesRatingsThatAreNoSingleDigit) {
    const auto plain = kavro_test::readFileBytes(kavro_test::imageFixture("plain.jpg"));
    // Leaves the rdf:Description start tag open, so each description below has to close it itself,
    // as an empty element or with content.
    const auto packet = [](const std::string& description) {
        return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
               "xmlns:xmp='http://ns.adobe.com/xap/1.0/' " +
               description + "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    };
    kavro_test::ScopedLogCapture log;
    // In order: two characters, two digits, spaces around the equals sign, a longer name that
    // begins with Rating, and no rating at all. Overwriting one byte in any of the first two would
    // give a wrong number, for example '41' or '40', so none of these may be touched.
    for (const std::string description : {"xmp:Rating='-1'/>", "><xmp:Rating>10</xmp:Rating></rdf:Description>",
                                          "xmp:Rating = '2'/>", "xmp:RatingPercent='50'/>", "/>"}) {
        SCOPED_TRACE(description);
        const auto path = (folder / "odd.jpg").string();
        const auto bytes = kavro_test::jpegWithExif(kavro_test::tiffWithMakerNote(10, 0),
                                                    Bytes(plain.begin() + 2, plain.end()), packet(description));
        // The same file is overwritten in every round, so no round sees the state of the one
        // before.
        kavro_test::writeFileBytes(path, bytes);
        // The packet exists but offers no digit to replace. The call has to fail here and must not
        // add a second packet.
        EXPECT_FALSE(Exif(path).setImageRating(4, std::nullopt));
        EXPECT_EQ(kavro_test::readFileBytes(path), bytes);
        EXPECT_EQ(log.takeLines(),
                  (std::vector<LogLine>{{LogLevel::WARN, "libkavro", "Exif: could not find XMP rating tag"}}));
    }
}

TEST_F(ExifWriter, TiffBlockPointsAtItsOwnDirectories) {
    Exif exif(kavro_test::imageFixture("exif-le.jpg").string());
    ASSERT_EQ(exif.ifds.size(), 4u); // main, thumbnail, Exif, GPS
    // The call also changes the object: the thumbnail directory is dropped and the pointer entries
    // are set to their places in the new block. The checks below rely on that.
    const auto block = exif.getTiffStructureAsBytes();
    ASSERT_TRUE(block);
    ASSERT_EQ(exif.ifds.size(), 3u);
    const auto mainSize = exif.ifds[0].getSize(), exifSize = exif.ifds[1].getSize();
    // Behind the eight header bytes the directories follow one another without a gap, so the size
    // of each decides where the next begins. If getSize and the written bytes disagreed, these
    // pointers would lead astray.
    EXPECT_EQ(exif.ifds[0].findEntry(34665)->getLong(), 8u + mainSize);
    EXPECT_EQ(exif.ifds[0].findEntry(34853)->getLong(), 8u + mainSize + exifSize);
    EXPECT_EQ(Bytes(block->begin(), block->begin() + 8), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}));
    // Wraps the block in a JPEG so that the reader has to follow the new pointers itself, GPS
    // included.
    const Exif reread(kavro_test::jpegWithExif(*block, {0xFF, 0xD9, 0, 0}));
    EXPECT_EQ(reread.result.gps, exif.result.gps);
    EXPECT_EQ(reread.result.composed, exif.result.composed);

    kavro_test::ScopedLogCapture log;
    Exif tiffOnly(kavro_test::tiffWithMakerNote(10, 0));
    // Only the main directory is left; without an Exif directory no block may be built.
    tiffOnly.ifds.erase(tiffOnly.ifds.begin() + 1);
    EXPECT_FALSE(tiffOnly.getTiffStructureAsBytes());
    EXPECT_EQ(log.takeLines(), (std::vector<LogLine>{{LogLevel::ERROR, "libkavro",
                                                      "Exif: could not find main or exif IFD in the source file"}}));
}

} // namespace
