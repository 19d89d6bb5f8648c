// The Exif reader on hand-built files: the maker note, composed values and damaged or looping files.
#include "files/Exif.h"

#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/TiffBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::LogLine;
using kavro_test::TiffBuilder;
using kavro_test::warning;
using Entry = TiffBuilder::Entry;
using ::testing::Contains;

namespace {

// A little-endian TIFF whose main directory holds `main` and points to an Exif directory holding `exif`.
std::vector<uint8_t> tiffWith(std::vector<Entry> main, std::vector<Entry> exif = {}, ByteOrder order = LSB_FIRST) {
    // The pointer entry names directory 1 by index, which holds because the Exif directory is the
    // second one added. An empty `exif` leaves out both the pointer and the directory.
    TiffBuilder b(order);
    if (!exif.empty()) main.push_back(b.pointer(34665, 1));
    b.addIfd(std::move(main), true);
    if (!exif.empty()) b.addIfd(std::move(exif));
    return b.build();
}

// What the directories of `exif` take in memory: each entry itself, the heap block of its inline value, and
// its value bytes.
uint64_t heldBytes(const Exif& exif) {
    uint64_t bytes = 0;
    for (const auto& ifd : exif.ifds) {
        for (const auto& entry : ifd.entries)
            bytes += sizeof(TiffIfdEntry) + 32 + (entry.dataSize < 5 ? 0 : entry.data.size());
    }
    return bytes;
}

// `count` SHORT entries of one unknown tag, each value inline; `padding` is what the value field holds
// behind the value.
std::vector<Entry> fillerEntries(const TiffBuilder& b, size_t count, uint16_t padding = 0) {
    // An entry is 12 bytes with its value field at bytes 8 to 11, so the SHORT fills bytes 8 and 9
    // and `padding` lands in bytes 10 and 11, right before the next entry. The overlap test below
    // builds on that position.
    return std::vector<Entry>(count, Entry{0xC000, 3, 1, b.shorts({0, padding})});
}

TEST(Exif, ComposesValuesFromSeveralTags) {
    // This builder only encodes the values of the rows. tiffWith builds the file with its own
    // builder, so the byte order here must match its default, LSB_FIRST.
    TiffBuilder b(LSB_FIRST);
    struct Case {
        const char* name;
        std::vector<Entry> exif;
        std::function<void(const ExifResult&)> check;
    };
    // Returns a check that captures `expected` by value, since it runs long after this call has
    // ended.
    const auto dateCheck = [](std::optional<std::string> expected) {
        return [expected](const ExifResult& r) { EXPECT_EQ(r.composed.dateTimeOriginal, expected); };
    };
    // 48 degrees 30 minutes is 48 + 30/60 = 48.5, and 11 degrees 15 minutes is 11.25. These rows
    // put the GPS tags into the Exif directory itself, and the reader is expected to find them
    // there too.
    const auto gps = [&b](const char* latitudeRef, std::vector<Entry> more = {}) {
        std::vector<Entry> entries{b.ascii(1, latitudeRef),
                                   {2, 5, 3, b.rationals({{48, 1}, {30, 1}, {0, 1}})},
                                   b.ascii(3, "E"),
                                   {4, 5, 3, b.rationals({{11, 1}, {15, 1}, {0, 1}})}};
        entries.insert(entries.end(), more.begin(), more.end());
        return entries;
    };
    // An aperture value v stands for f/2^(v/2): 5 gives 5.657, cut to 5.6, and 6 gives exactly 8.
    // Cutting instead of rounding also turns 568/100 into 5.6, where rounding would give 5.7. A
    // zero denominator has to yield 0.0, not infinity. Type 10 is a signed rational, so the bias
    // of -7 is stored as its unsigned bit pattern.
    const std::vector<Case> cases = {
        {"exposure 10/2000 reduces to 1/200",
         {b.rational(33434, 10, 2000)},
         [](const ExifResult& r) {
             // Both parts are divided by the numerator: 10/10 and 2000/10.
             EXPECT_EQ(r.exposureTime, (TiffRational{1, 200}));
         }},
        {"exposure 3/10 stays",
         {b.rational(33434, 3, 10)},
         [](const ExifResult& r) {
             // 10 is no multiple of 3, so a division by the numerator would lose precision.
             EXPECT_EQ(r.exposureTime, (TiffRational{3, 10}));
         }},
        {"exposure 0/1 stays",
         {b.rational(33434, 0, 1)},
         [](const ExifResult& r) {
             // A zero numerator has to skip the reduction, which would otherwise divide by zero.
             EXPECT_EQ(r.exposureTime, (TiffRational{0, 1}));
         }},
        {"f-number 28/10",
         {b.rational(33437, 28, 10)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.fNumber, 2.8); }},
        {"f-number cut towards zero",
         {b.rational(33437, 568, 100)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.fNumber, 5.6); }},
        {"aperture value 5 is f/5.6 on the APEX scale",
         {b.rational(37378, 5, 1)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.fNumber, 5.6); }},
        {"aperture value 6 is f/8",
         {b.rational(37378, 6, 1)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.fNumber, 8.0); }},
        {"FNumber wins over the aperture value",
         {b.rational(37378, 6, 1), b.rational(33437, 28, 10)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.fNumber, 2.8); }},
        {"f-number over zero",
         {b.rational(33437, 28, 0)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.fNumber, 0.0); }},
        {"negative bias",
         {{37380, 10, 1, b.rationals({{static_cast<uint32_t>(-7), 10}})}},
         [](const ExifResult& r) { EXPECT_DOUBLE_EQ(*r.composed.exposureBias, -0.7); }},
        {"ISO prefers the standard output sensitivity",
         {b.shortEntry(34855, 400), b.longEntry(34867, 640), b.longEntry(34865, 320)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.iso, 320u); }},
        {"then the ISO speed",
         {b.shortEntry(34855, 400), b.longEntry(34867, 640)},
         [](const ExifResult& r) { EXPECT_EQ(r.composed.iso, 640u); }},
        {"date with offset",
         {b.ascii(36867, "2023:04:05 06:07:08"), b.ascii(36881, "+02:00")},
         dateCheck("2023-04-05T06:07:08+02:00")},
        {"date without offset", {b.ascii(36867, "2023:04:05 06:07:08")}, dateCheck(std::nullopt)},
        {"date of the wrong length",
         {b.ascii(36867, "2023:04:05 06:07"), b.ascii(36881, "+02:00")},
         dateCheck(std::nullopt)},
        {"north and east", gps("N"),
         [](const ExifResult& r) {
             // A failed ASSERT inside a check leaves only this lambda. It guards the dereferences
             // below, and the remaining rows still run.
             ASSERT_TRUE(r.composed.location);
             EXPECT_DOUBLE_EQ(r.composed.location->latitude, 48.5);
             EXPECT_DOUBLE_EQ(r.composed.location->longitude, 11.25);
             // Without a date stamp and time the location is still valid; its timestamp is an
             // empty string.
             EXPECT_EQ(r.composed.location->timestamp, "");
         }},
        {"south, with the GPS time",
         gps("S", {b.ascii(29, "2023:01:02"), {7, 5, 3, b.rationals({{10, 1}, {5, 1}, {30, 1}})}}),
         [](const ExifResult& r) {
             ASSERT_TRUE(r.composed.location);
             // South turns the sign of the latitude: 48.5 becomes -48.5.
             EXPECT_DOUBLE_EQ(r.composed.location->latitude, -48.5);
             // GPS time is UTC, hence the Z; the colons of the date stamp become dashes, and 5
             // minutes is padded to 05.
             EXPECT_EQ(r.composed.location->timestamp, "2023-01-02T10:05:30Z");
         }},
        {"a date stamp too short for a timestamp",
         gps("N", {b.ascii(29, "2023"), {7, 5, 3, b.rationals({{1, 1}, {2, 1}, {3, 1}})}}),
         [](const ExifResult& r) { EXPECT_EQ(r.composed.location->timestamp, ""); }},
        {"an all-zero GPS block names no reference and is no location",
         {{1, 2, 2, {0, 0}},
          {2, 5, 3, b.rationals({{0, 0}, {0, 0}, {0, 0}})},
          {3, 2, 2, {0, 0}},
          {4, 5, 3, b.rationals({{0, 0}, {0, 0}, {0, 0}})}},
         [](const ExifResult& r) { EXPECT_FALSE(r.composed.location); }},
        {"one reference is enough",
         {{1, 2, 2, {0, 0}},
          {2, 5, 3, b.rationals({{48, 1}, {30, 1}, {0, 1}})},
          b.ascii(3, "W"),
          {4, 5, 3, b.rationals({{11, 1}, {15, 1}, {0, 1}})}},
         [](const ExifResult& r) {
             ASSERT_TRUE(r.composed.location);
             // The blank latitude reference leaves the value positive, while W makes the longitude
             // negative.
             EXPECT_DOUBLE_EQ(r.composed.location->latitude, 48.5);
             EXPECT_DOUBLE_EQ(r.composed.location->longitude, -11.25);
         }},
        {"two-part latitude gives no location",
         {b.ascii(1, "N"),
          {2, 5, 2, b.rationals({{48, 1}, {30, 1}})},
          b.ascii(3, "E"),
          {4, 5, 3, b.rationals({{11, 1}, {15, 1}, {0, 1}})}},
         [](const ExifResult& r) { EXPECT_FALSE(r.composed.location); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is built in memory and always has a main directory with one entry, so each row
        // exercises its Exif entries alone.
        const Exif exif(tiffWith({b.ascii(271, "Maker")}, c.exif));
        ASSERT_TRUE(exif.loaded);
        c.check(exif.result);
    }
}

TEST(Exif, ReadsTheMakerNote) {
    kavro_test::ScopedLogCapture log;
    // Both 0 and 255 are known byte order marks of the maker note, and each must give the same
    // number and string.
    for (const uint8_t order : {0, 255}) {
        SCOPED_TRACE(int{order});
        const Exif exif(kavro_test::tiffWithMakerNote(10, order));
        EXPECT_EQ(exif.result.makerNoteNumber, 77u);
        EXPECT_EQ(exif.result.makerNoteString, "Serial 9");
    }
    const Exif wrongVersion(kavro_test::tiffWithMakerNote(9, 0));
    EXPECT_FALSE(wrongVersion.result.makerNoteNumber);
    // This covers the two good notes and the one with the wrong version: a version the reader does
    // not know is passed over without a warning.
    EXPECT_TRUE(log.takeLines().empty());
    const Exif unknownOrder(kavro_test::tiffWithMakerNote(10, 7));
    EXPECT_FALSE(unknownOrder.result.makerNoteNumber);
    // Here the version fits but the byte order does not, so the note is dropped with a warning
    // instead of being read in a guessed order.
    EXPECT_EQ(log.takeLines(), std::vector{warning("Exif: ignoring Kavro MakerNote due to unknown byte order 7")});
}

TEST(Exif, WalksTheDirectoryChain) {
    TiffBuilder b(MSB_FIRST);
    kavro_test::ScopedLogCapture log;
    {
        SCOPED_TRACE("a next directory far out");
        b.addIfd({b.ascii(271, "Maker")}, true);
        // 70000 does not fit 16 bits, so a reader that narrows the offset would look at 70000 -
        // 65536 = 4464.
        b.setNext(0, 70000);
        auto bytes = b.build();
        // Fills up with zeros, so that whatever is appended next starts exactly at 70000.
        bytes.resize(70000);
        TiffBuilder second(MSB_FIRST);
        second.addIfd({second.ascii(272, "Far")});
        const auto far = second.build();
        // Skips the eight header bytes of the second file, so that its directory, not its header,
        // lands at 70000. This works only because "Far" fits the four-byte value field: a longer
        // string would be stored by an offset counted from the start of the second file.
        bytes.insert(bytes.end(), far.begin() + 8, far.end());
        const Exif exif(bytes);
        ASSERT_EQ(exif.ifds.size(), 2u);
        // The second directory of the chain counts as the thumbnail, wherever it lies in the file.
        EXPECT_EQ(exif.ifds[1].type, TiffIfdType::THUMBNAIL);
        EXPECT_EQ(exif.ifds[1].name, "IFD-1");
        EXPECT_EQ(exif.ifds[1].entries.at(0).tag, 272);
    }
    {
        SCOPED_TRACE("directories that point at each other");
        TiffBuilder loop(LSB_FIRST);
        // The Exif directory is the third one added, hence index 2; the second one is reached
        // through the chain.
        loop.addIfd({loop.ascii(271, "Maker"), loop.pointer(34665, 2)}, true);
        loop.addIfd({loop.ascii(305, "Firmware")}, true);
        loop.addIfd({loop.rational(33434, 1, 100)});
        // Closes the ring: directory 0 at offset 8 leads to directory 1, which leads back to 8.
        loop.setNext(1, loop.offsetOf(0));
        // Drops what has been logged so far, so that the comparison below sees only this file's
        // lines.
        log.takeLines();
        const Exif exif(loop.build());
        // Stopping at the loop must not cost anything: both chained directories and the Exif
        // directory are loaded, each once.
        EXPECT_EQ(exif.ifds.size(), 3u);
        EXPECT_EQ(exif.result.software, "Firmware");
        EXPECT_EQ(exif.result.exposureTime, (TiffRational{1, 100}));
        EXPECT_EQ(log.takeLines(), std::vector{warning("Exif: TIFF directory chain loops back to offset 8, stopped")});
    }
    {
        SCOPED_TRACE("a directory that points at itself");
        TiffBuilder self(LSB_FIRST);
        self.addIfd({self.ascii(271, "Maker")});
        // The first directory starts right behind the eight header bytes, so 8 is its own offset.
        self.setNext(0, 8);
        const Exif exif(self.build());
        EXPECT_EQ(exif.ifds.size(), 1u);
        EXPECT_EQ(exif.result.make, "Maker");
        EXPECT_EQ(log.takeLines(), std::vector{warning("Exif: TIFF directory chain loops back to offset 8, stopped")});
    }
}

TEST(Exif, ShortAndForeignDataAreNotReadAsImages) {
    kavro_test::ScopedLogCapture log;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // True once the data is recognised as TIFF or JPEG, even when no directory can be read
        // from it. The damaged TIFF rows therefore load with a warning, while foreign data fails
        // without one.
        bool loaded;
        std::vector<LogLine> log;
    };
    // A well-formed header with a first directory offset of 0 and nothing behind it.
    std::vector<uint8_t> header{'I', 'I', 42, 0, 0, 0, 0, 0};
    // Big-endian with version 43. The four extra bytes take it beyond a bare header, so that the
    // version is what fails.
    std::vector<uint8_t> badHeader{'M', 'M', 0, 43, 0, 0, 0, 8, 0, 0, 0, 0};
    // The offset bytes F0 FF 00 00 read as 65520 in little-endian order, far beyond these twelve
    // bytes.
    std::vector<uint8_t> badDirectory{'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0, 0, 0, 0, 0};
    const std::vector<Case> cases = {
        {"seven bytes",
         {'I', 'I', 42, 0, 8, 0, 0},
         false,
         {warning("Exif: could not load file because it's too small")}},
        {"a TIFF header alone", header, true, {warning("Exif: not enough data available in TIFF file")}},
        {"a TIFF version other than 42", badHeader, true, {warning("Exif: invalid TIFF header")}},
        {"a first directory outside the file", badDirectory, true, {warning("Exif: failed to load TIFF IFD")}},
        {"a PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, false, {}},
        {"0xFF and no start of image", {0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exif exif(c.bytes);
        EXPECT_EQ(exif.loaded, c.loaded);
        // Taking the lines empties the log, so each row is compared with its own lines only.
        EXPECT_EQ(log.takeLines(), c.log);
    }
    const Exif missing("/nonexistent/image.jpg");
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(log.takeLines(), std::vector{warning("Exif: could not open file, does it exist?")});
    const Exif plain(kavro_test::imageFixture("plain.jpg").string());
    EXPECT_TRUE(plain.loaded);
    // A JPEG without Exif is an ordinary image: it loads, has no directories and logs nothing.
    EXPECT_TRUE(plain.ifds.empty());
    EXPECT_TRUE(log.takeLines().empty());
}

TEST(Exif, ReadsXmpInEitherFormAndBoundsItsNesting) {
    // Only the prefixes x and rdf are declared. The rows use xmp and aux undeclared, so the reader
    // has to match names as they are written and must not insist on namespaces.
    const auto packetWith = [](const std::string& descriptions) {
        return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
               descriptions + "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    };
    struct Case {
        const char* name;
        std::string xmp;
        std::optional<short> rating;
        // An absent lens is nullopt, while a lens attribute that is present but empty is an empty
        // string.
        std::optional<std::string> lens;
    };
    std::string deep = "<rdf:Description xmp:Rating='2'/>";
    // Wraps a valid rating in 3,000 elements. The quoted "/>" in each start tag would make a scan
    // that ignores quotes take the element for a self-closing one and miss the depth.
    for (int i = 0; i < 3000; ++i) deep = "<a x='/>'>" + deep + "</a>";
    const std::vector<Case> cases = {
        {"element", packetWith("<rdf:Description><xmp:Rating>4</xmp:Rating></rdf:Description>"), 4, std::nullopt},
        {"attribute", packetWith("<rdf:Description xmp:Rating=\"4\" aux:Lens='Zoom'/>"), 4, "Zoom"},
        {"not a number", packetWith("<rdf:Description xmp:Rating='four'/>"), std::nullopt, std::nullopt},
        {"in a later description",
         packetWith("<rdf:Description aux:Lens=''/><rdf:Description><xmp:Rating>1</xmp:Rating></rdf:Description>"), 1,
         ""},
        {"malformed", packetWith("<rdf:Description xmp:Rating='4'>"), std::nullopt, std::nullopt},
        {"nested too deep to parse", packetWith(deep), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = kavro_test::jpegWithExif(tiffWith({{271, 2, 2, {'M', 0}}}), {0xFF, 0xD9, 0, 0}, c.xmp);
        const Exif exif(bytes);
        EXPECT_EQ(exif.result.xmp.rating, c.rating);
        EXPECT_EQ(exif.result.xmp.lens, c.lens);
        // The raw packet is kept even where parsing is refused. EXPECT_TRUE spares the output the
        // whole nested packet when the comparison fails.
        EXPECT_TRUE(exif.xmpXml == c.xmp);
    }
}

TEST(Exif, FindsPreviewsButNotTheFullImage) {
    TiffBuilder b(LSB_FIRST);
    // Tag 254 with value 0 marks the full-resolution image, so neither its strips nor its JPEG
    // offset and length may be listed.
    b.addIfd({b.longEntry(254, 0), b.longEntry(256, 6000), b.longEntry(257, 4000), b.longEntry(273, 5000),
              b.longEntry(279, 900), b.longEntry(513, 6000), b.longEntry(514, 100)},
             true);
    // Has no tag 254; the JPEG offset and length are enough to list it.
    b.addIfd({b.shortEntry(256, 160), b.shortEntry(257, 120), b.longEntry(513, 3000), b.longEntry(514, 2000)}, true);
    b.addIfd({b.longEntry(254, 1), b.longEntry(256, 1620), b.longEntry(257, 1080), b.shortEntry(259, 7),
              b.longEntry(273, 7000), b.longEntry(279, 1500)},
             true);
    // An offset without a length (tag 514) cannot be extracted and is left out.
    b.addIfd({b.longEntry(256, 10), b.longEntry(513, 3000)}, true);
    // A raw file's reduced image in uncompressed RGB strips is no JPEG, however long it is; without a
    // compression tag the strips are uncompressed too.
    b.addIfd({b.longEntry(254, 1), b.longEntry(256, 256), b.longEntry(257, 171), b.shortEntry(259, 1),
              b.longEntry(273, 9000), b.longEntry(279, 131328)},
             true);
    // 8 x 8 pixels at three bytes each are the 192 bytes of this strip; tag 259 is missing here.
    b.addIfd(
        {b.longEntry(254, 1), b.longEntry(256, 8), b.longEntry(257, 8), b.longEntry(273, 9500), b.longEntry(279, 192)},
        true);
    b.addIfd({b.longEntry(254, 1), b.longEntry(256, 640), b.longEntry(257, 480), b.shortEntry(259, 6),
              b.longEntry(273, 10000), b.longEntry(279, 1800)},
             true);
    const auto tiff = b.build();
    Exif exif(kavro_test::jpegWithExif(tiff, {0xFF, 0xD9, 0, 0}));
    // Start of image marker, segment marker with length, and the six-byte Exif identifier. TIFF
    // offsets count from behind these 12 bytes, so 7000 in the tag is 7012 in the file.
    const uint64_t base = 2 + 4 + 6;
    // The largest picture comes first, whatever the chain order or byte length: the 160 x 120
    // thumbnail has the most bytes, 2000, and comes last.
    EXPECT_EQ(exif.result.embeddedJpgs,
              (std::vector<ExifResult::EmbeddedJpg>{
                  {base + 7000, 1500, 1620, 1080}, {base + 10000, 1800, 640, 480}, {base + 3000, 2000, 160, 120}}));
    // The tags name places such as 7012 that this small file does not reach, so there is nothing
    // to copy and the call has to report failure.
    EXPECT_FALSE(exif.extractEmbeddedJpg(exif.result.embeddedJpgs[0], "/dev/null"));
}

// Every pointer of a file may name one directory: it is loaded once, whoever names it.
TEST(Exif, LoadsEachDirectoryOnceHoweverOftenItIsNamed) {
    kavro_test::ScopedLogCapture log;
    // Takes the offsets of directories 1 and 2 as arguments, because they are known only after a
    // layout. They change values but no sizes, so a first run with zeros gives the same layout as
    // the final one.
    const auto build = [](uint32_t exifAt, uint32_t subAt) {
        TiffBuilder b(LSB_FIRST);
        std::vector<uint32_t> subIfds(253, exifAt); // the Exif directory again, 253 times
        // After the 253 repeats come the main directory at offset 8 and then the third directory
        // twice, which makes 256 offsets in all.
        subIfds.insert(subIfds.end(), {8, subAt, subAt});
        std::vector<uint8_t> offsets;
        for (const auto offset : subIfds) {
            const auto bytes = b.longs({offset});
            offsets.insert(offsets.end(), bytes.begin(), bytes.end());
        }
        // The GPS pointer (34853) names directory 0, the very directory it stands in.
        b.addIfd({b.ascii(271, "Make"),
                  b.pointer(34665, 1),
                  b.pointer(34853, 0),
                  {330, 4, static_cast<uint32_t>(subIfds.size()), offsets}},
                 true);
        // 5,460 x 12 + 6 = 65,526 bytes; one more entry would give 65,538 and pass 65,535.
        b.addIfd(fillerEntries(b, 5460)); // as many as a 64 KB directory holds
        b.addIfd({b.ascii(272, "Sub")});
        return b;
    };
    const auto layout = build(0, 0);
    const auto tiff = build(layout.offsetOf(1), layout.offsetOf(2)).build();
    const Exif exif(tiff);
    ASSERT_EQ(exif.ifds.size(), 3u);
    EXPECT_EQ(exif.ifds[0].type, TiffIfdType::MAIN_IMAGE);
    EXPECT_EQ(exif.ifds[1].type, TiffIfdType::EXIF);
    EXPECT_EQ(exif.ifds[1].entries.size(), 5460u);
    // The number is the position in the offset list, refused ones included: 0 to 252 name the Exif
    // directory, 253 the main one, and 254 is the first to name this one.
    EXPECT_EQ(exif.ifds[2].name, "SubIFD-254");
    EXPECT_EQ(exif.result.make, "Make");
    // Loading the Exif directory for each of its 254 mentions would hold almost 1.4 million
    // entries.
    EXPECT_LT(heldBytes(exif), 1u << 20);
}

// A directory's size is 12 bytes an entry: past 5,460 entries it no longer fits 16 bits.
TEST(Exif, ReadsADirectoryLargerThan64KB) {
    TiffBuilder b(MSB_FIRST);
    auto entries = fillerEntries(b, 6000);
    // The make sits in the very last entry, so a directory that is cut short fails this test even
    // if its entry count looks right.
    entries.back() = b.ascii(271, "Last");
    b.addIfd(std::move(entries), true);
    const Exif exif(b.build());
    ASSERT_EQ(exif.ifds.size(), 1u);
    EXPECT_EQ(exif.ifds[0].entries.size(), 6000u);
    EXPECT_EQ(exif.result.make, "Last");
    // Two bytes of entry count, 65,535 x 12 bytes of entries and four bytes of next offset. In 16
    // bits this would wrap.
    EXPECT_EQ(TiffIfd::calculateIfdSize(65535), 786426u);
}

// Directories may overlap: one run of entries whose value fields hold 5,460 behind each value is a directory
// of 5,460 entries at every twelfth byte, so 256 directories of a 130 KB file would hold 1.4 million entries.
// Only the first directory that holds those bytes is loaded: what the directories hold stays within the file's
// own entries.
TEST(Exif, DirectoriesThatShareBytesAreRefused) {
    kavro_test::ScopedLogCapture log;
    TiffBuilder b(LSB_FIRST);
    // The run follows a main directory of one entry, at 8 + 18; a directory starts within each of its entries.
    const uint32_t runAt = 8 + 18 + 12;
    std::vector<uint8_t> offsets;
    for (uint32_t k = 0; k < 255; ++k) {
        // One entry is 12 bytes, so the starts are 38, 50, 62 and so on, each at the padding of
        // the next entry.
        const auto bytes = b.longs({runAt + 12 * k});
        offsets.insert(offsets.end(), bytes.begin(), bytes.end());
    }
    b.addIfd({{330, 4, 255, offsets}}, true);
    // Twice 5,460 entries, so that even the last of the 255 directories, 254 entries further on,
    // still ends inside the run.
    b.addIfd(fillerEntries(b, 2 * 5460, 5460));
    // The start offsets above were worked out by hand; this stops the test if the builder lays the
    // file out differently.
    ASSERT_EQ(b.offsetOf(1) + 12, runAt);
    const Exif exif(b.build());
    ASSERT_EQ(exif.ifds.size(), 2u); // the main directory and SubIFD-0
    EXPECT_EQ(exif.ifds[1].entries.size(), 5460u);
    // One main entry and 5,460 loaded ones, plus the 255 four-byte offsets that the main entry
    // holds as its value.
    EXPECT_LE(heldBytes(exif), (1 + 5460) * (sizeof(TiffIfdEntry) + 32) + 255 * 4); // and the offsets
    // Offset 50 lies inside the directory loaded from 38, so the second one is already refused.
    // Contains is used because the later directories are refused as well and the log holds more
    // than this line.
    EXPECT_THAT(log.takeLines(), Contains(warning("Exif: TIFF directory at offset " + std::to_string(runAt + 12) +
                                                  " overlaps another, SubIFD-1 not loaded")));
}

} // namespace
