/*
 * Exercises JPEG reading and metadata rewriting, mostly on byte strings assembled in memory, and
 * the replacement of a file by a finished temporary one. Small builders join marker segments into
 * images, which are scanned straight from memory, so the expected offsets and sizes can be worked
 * out by hand. The rewriting tests instead open copies of fixture files in a temporary folder,
 * then compare raw bytes, log lines and the tags external judges report. The last tests drive the
 * replacement file directly: open, write, commit, then let it go out of scope before the folders
 * are looked at.
 */
#include "files/Jpeg.h"
#include "files/ReplacementFile.h"

#include "support/ImageFixtures.h"
#include "support/ImageJudges.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace libkavro;
using kavro_test::LogLine;

namespace {

using Bytes = std::vector<uint8_t>;

// The left side is taken by value, so a chain of segments grows one buffer and the shared
// constants such as the start marker stay as they are.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A segment is 0xFF, the marker, a big-endian 16-bit length and the payload. The length counts its
// own two bytes but not the marker: the payload "JFIF" gives 4 + 2 = 6, stored as 00 06. Payloads
// must stay within 65533 bytes, because the casts would drop higher bits and store a wrong length.
Bytes segment(uint8_t marker, const std::string& payload) {
    const size_t length = payload.size() + 2;
    Bytes out{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return out + Bytes(payload.begin(), payload.end());
}

const Bytes soi{0xFF, 0xD8};
// The explicit sizes keep the embedded zero bytes, at which a plain C string constructor would
// stop. They are part of the identifier: 4 + 2 bytes here, 28 + 1 for XMP.
const std::string exifHeader("Exif\0\0", 6);
const std::string xmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string packet = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                           "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='5'/>"
                           "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
// A baseline frame header of 640 x 480.
const Bytes sof0 = segment(0xC0, std::string("\x08\x01\xE0\x02\x80\x01\x01\x11\x00", 9));

// Without a file as second argument the image can be read but has nothing to be written back to; a
// rewrite test relies on that refusal.
Jpeg scan(const Bytes& bytes) { return Jpeg(std::make_shared<RangeDataSource>(bytes), nullptr); }

std::vector<SegmentType> typesOf(const Jpeg& jpeg) {
    std::vector<SegmentType> types;
    for (const auto& s : jpeg.segments) types.push_back(s.type);
    return types;
}

TEST(Jpeg, FindsTheSegmentsItNeeds) {
    using T = SegmentType;
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<SegmentType> types;
        std::vector<LogLine> log;
    };
    // Log lines are compared whole, level and tag included, so rewording a message in the scanner
    // means changing it here too.
    const auto warning = [](const char* text) { return std::vector<LogLine>{{LogLevel::WARN, "libkavro", text}}; };
    const auto exif = segment(0xE1, exifHeader + "MM");
    const auto xmp = segment(0xE1, xmpHeader + packet);
    // The types listed are what the walk records before it stops. Once Exif, XMP and the frame
    // header are known, the scan and end marker that follow go unreported; with XMP absent, the
    // walk goes on to EOI and ignores the two bytes behind it. A length of 1 cannot even cover the
    // length field itself, so the valid frame header further on is not reached.
    const std::vector<Case> cases = {
        {"one byte", {0xFF}, {}, warning("Jpeg: file is too small")},
        {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, {}, warning("Jpeg: invalid jpeg header")},
        {"stops after the frame header once Exif and XMP are seen",
         soi + segment(0xE0, "JFIF") + exif + xmp + sof0 + segment(0xDA, "scan") + Bytes{0xFF, 0xD9},
         {T::SOI, T::APP0, T::APP1_EXIF, T::APP1_XMP, T::SOF0},
         {}},
        {"walks on through the scan to EOI without XMP",
         soi + exif + segment(0xE2, "ICC") + sof0 + segment(0xDA, "scan") + Bytes{1, 2, 0xFF, 0xD9, 0, 0},
         {T::SOI, T::APP1_EXIF, T::APP2, T::SOF0, T::SOS, T::EOI},
         {}},
        {"an APP1 that is neither Exif nor XMP is not taken as XMP",
         soi + segment(0xE1, "http://ns.adobe.com/xmp/extension/") + xmp + Bytes(8, 0),
         {T::SOI, T::APP1_OTHER, T::APP1_XMP},
         {}},
        {"an APP1 length below 2 ends the walk",
         soi + Bytes{0xFF, 0xE1, 0x00, 0x01} + Bytes(12, 0) + sof0,
         {T::SOI},
         warning("Jpeg: invalid APP1 segment length 1")},
    };
    // One capture serves all cases. Taking the lines after each scan must also empty it, or a
    // warning from one case would show up in the next.
    kavro_test::ScopedLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = scan(c.bytes);
        EXPECT_EQ(typesOf(jpeg), c.types);
        EXPECT_EQ(log.takeLines(), c.log);
    }
}

TEST(Jpeg, ReadsSizeExifStartAndXmpPacket) {
    // The XMP payload has four bytes before the packet and three blanks after it, to show that the
    // extracted XML is cut to the packet while the segment's data size still covers everything.
    const auto bytes = soi + segment(0xE1, exifHeader + "II*") + segment(0xE1, xmpHeader + "junk" + packet + "   ") +
                       sof0 + Bytes{0xFF, 0xD9};
    const auto jpeg = scan(bytes);
    EXPECT_EQ(jpeg.width, 640);
    EXPECT_EQ(jpeg.height, 480);
    // Two bytes of SOI, four of marker and length, six of Exif header: the TIFF data starts at 12,
    // and offsets inside Exif count from there.
    EXPECT_EQ(jpeg.getExifTiffStart(), 2u + 4 + 6);
    EXPECT_EQ(jpeg.getXmpXml(), packet);
    const auto xmp = jpeg.getSegment(SegmentType::APP1_XMP);
    ASSERT_TRUE(xmp);
    // The Exif payload is 6 + 3 = 9 bytes, so the XMP segment starts at 2 + 4 + 9 = 15 and its
    // data, behind marker and length, at 19.
    EXPECT_EQ(xmp->dataStart, 2u + 4 + 6 + 3 + 4);
    EXPECT_EQ(xmp->dataSize, xmpHeader.size() + 4 + packet.size() + 3);

    // XMP without the xpacket wrapper yields no XML, even though its header is recognised.
    EXPECT_EQ(scan(soi + segment(0xE1, xmpHeader + "<x:xmpmeta/>") + sof0).getXmpXml(), std::nullopt);
}

TEST(Jpeg, FindsXmpBeyondSixtyFourKilobytes) {
    // The Exif segment takes 4 + 6 + 65000 = 65010 bytes and the APP2 one 2004, which puts XMP at
    // 2 + 65010 + 2004 = 67016. A position kept in 16 bits would wrap to 1480.
    const auto big = segment(0xE1, exifHeader + std::string(65000, 'e'));
    const auto bytes = soi + big + segment(0xE2, std::string(2000, 'i')) + segment(0xE1, xmpHeader + packet) + sof0;
    const auto jpeg = scan(bytes);
    const auto xmp = jpeg.getSegment(SegmentType::APP1_XMP);
    ASSERT_TRUE(xmp);
    EXPECT_GT(xmp->position, 65535u);
    EXPECT_EQ(*xmp->dataStart, xmp->position + 4u);
    EXPECT_EQ(jpeg.getXmpXml(), packet);
}

// Rewrites run on copies of the fixtures.
class JpegRewrite : public testing::Test {
protected:
    std::filesystem::path copyOf(const std::string& fixture) {
        const auto path = folder / fixture;
        std::filesystem::copy_file(kavro_test::imageFixture(fixture), path);
        return path;
    }
    // The same file object is passed as data source and as the file to rewrite, which is what lets
    // replaceMetadata work here.
    static std::shared_ptr<Jpeg> open(const std::filesystem::path& path) {
        auto file = std::make_shared<File>(path);
        return std::make_shared<Jpeg>(file, file);
    }

    // The Exif block exiftool wrote into a fixture.
    static Bytes exifBlockOf(const std::string& fixture) {
        const auto bytes = kavro_test::readFileBytes(kavro_test::imageFixture(fixture));
        const auto exif = *scan(bytes).getSegment(SegmentType::APP1_EXIF);
        // Skips the six-byte Exif header, since replaceMetadata takes the bare TIFF block and puts
        // the header in front itself.
        const auto start = bytes.begin() + static_cast<long>(*exif.dataStart + 6);
        return Bytes(start, start + static_cast<long>(*exif.dataSize - 6));
    }

    kavro_test::TempDir folder;
    const Bytes tiff = exifBlockOf("exif-le.jpg");
};

TEST_F(JpegRewrite, InsertsBothSegmentsAfterStartOfImage) {
    const auto path = copyOf("plain.jpg");
    const auto before = kavro_test::readFileBytes(path);
    ASSERT_TRUE(open(path)->replaceMetadata(tiff, packet, std::nullopt));
    // Exif comes first, then XMP, both directly behind SOI; from byte 2 on, the old image must
    // follow unchanged.
    const auto expected = soi + segment(0xE1, exifHeader + std::string(tiff.begin(), tiff.end())) +
                          segment(0xE1, xmpHeader + packet) + Bytes(before.begin() + 2, before.end());
    EXPECT_EQ(kavro_test::readFileBytes(path), expected);
    EXPECT_FALSE(std::filesystem::exists(folder / "plain.tmp"));
    // The block comes from that fixture, its warnings with it.
    kavro_test::expectJudgesAccept(path.string(),
                                   kavro_test::exifToolWarnings(kavro_test::imageFixture("exif-le.jpg")));
    const auto reread = open(path);
    EXPECT_EQ(reread->getXmpXml(), packet);
}

TEST_F(JpegRewrite, ReplacesOnlyTheXmpSegmentInPlace) {
    const auto path = copyOf("exif-le.jpg");
    const auto before = kavro_test::readFileBytes(path);
    const auto tagsBefore = kavro_test::exifToolTags(path.string());
    auto jpeg = open(path);
    // Copied out before the rewrite, because the old position and length are needed afterwards to
    // locate the untouched parts.
    const auto oldXmp = *jpeg->getSegment(SegmentType::APP1_XMP);
    const auto& newPacket = packet;
    ASSERT_TRUE(jpeg->replaceMetadata(std::nullopt, newPacket, folder.path() / "."));

    const auto after = kavro_test::readFileBytes(path);
    // The length leaves out the two marker bytes, hence the + 2. A segment at 100 with length 1002
    // ends at 1104 and holds 1000 bytes of payload, the length - 2 used below.
    const size_t oldEnd = oldXmp.position + oldXmp.length + 2;
    EXPECT_EQ(after.size(), before.size() - (oldXmp.length - 2) + xmpHeader.size() + newPacket.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + oldXmp.position, after.begin()));
    // The tail is matched from the end of the new file, as the changed packet size shifts
    // everything behind it.
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(oldEnd), before.end(),
                           after.end() - static_cast<long>(before.size() - oldEnd)));
    kavro_test::expectJudgesAccept(path.string(),
                                   kavro_test::exifToolWarnings(kavro_test::imageFixture("exif-le.jpg")));
    const auto tagsAfter = kavro_test::exifToolTags(path.string());
    // The new packet carries just a rating, so the other XMP tags listed may change or vanish; a
    // difference in any tag outside the list is a failure.
    kavro_test::expectTagsUnchanged(
        tagsBefore, tagsAfter,
        {"XMP:Rating", "XMP:XMPToolkit", "XMP:Lens", "XMP:SerialNumber", "XMP:CreateDate", "XMP:CreatorTool"});
    EXPECT_EQ(tagsAfter.at("XMP:Rating"), kavro_test::ExifToolValue(5.0));
}

TEST_F(JpegRewrite, FailuresLeaveTheFileAsItWas) {
    const auto path = copyOf("plain.jpg");
    const auto before = kavro_test::readFileBytes(path);
    kavro_test::ScopedLogCapture log;
    {
        SCOPED_TRACE("temporary folder missing");
        EXPECT_FALSE(open(path)->replaceMetadata(tiff, packet, folder.path() / "missing"));
        EXPECT_EQ(log.takeLines(),
                  (std::vector<LogLine>{{LogLevel::ERROR, "libkavro", "Jpeg: failed to open temp file (2)"}}));
    }
    {
        SCOPED_TRACE("Exif block too large for one segment");
        // 65528 bytes plus the 6-byte header and the 2 length bytes make 65536, one more than a
        // 16-bit length can hold.
        EXPECT_FALSE(open(path)->replaceMetadata(Bytes(65528, 0), std::nullopt, std::nullopt));
        EXPECT_EQ(log.takeLines(), (std::vector<LogLine>{{LogLevel::ERROR, "libkavro",
                                                          "Jpeg: Exif data of 65528 bytes does not fit one segment"}}));
    }
    {
        SCOPED_TRACE("XMP packet too large for one segment");
        // The same limit with the 29-byte XMP header: 65505 + 29 + 2 = 65536.
        EXPECT_FALSE(open(path)->replaceMetadata(std::nullopt, std::string(65505, ' '), std::nullopt));
        EXPECT_EQ(log.takeLines(),
                  (std::vector<LogLine>{
                      {LogLevel::ERROR, "libkavro", "Jpeg: XMP packet of 65505 bytes does not fit one segment"}}));
    }
    {
        SCOPED_TRACE("data from memory has no file to rewrite");
        EXPECT_FALSE(scan(before).replaceMetadata(tiff, packet, std::nullopt));
    }
    EXPECT_EQ(kavro_test::readFileBytes(path), before);
    // The image is the folder's single entry, so no failed attempt left a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

    SCOPED_TRACE("the largest blocks that fit are written");
    EXPECT_TRUE(open(path)->replaceMetadata(Bytes(65527, 0), std::string(65504, ' '), std::nullopt));
    // Both segments reach the full length of 65535, and each adds two marker bytes that the length
    // does not count.
    EXPECT_EQ(kavro_test::readFileBytes(path).size(), before.size() + 2 * (65535 + 2));
}

TEST_F(JpegRewrite, NeverOverwritesAFileAtTheTemporaryName) {
    const auto path = copyOf("plain.jpg");
    const Bytes someoneElses{'k', 'e', 'e', 'p'};
    kavro_test::writeFileBytes(folder / "plain.tmp", someoneElses);
    // The usual temporary name is taken, yet the rewrite must succeed under another one and leave
    // no extra file behind.
    ASSERT_TRUE(open(path)->replaceMetadata(std::nullopt, packet, std::nullopt));
    EXPECT_EQ(kavro_test::readFileBytes(folder / "plain.tmp"), someoneElses);
    EXPECT_FALSE(std::filesystem::exists(folder / "plain.tmp.1"));
    EXPECT_EQ(open(path)->getXmpXml(), packet);
}

// Every entry's name in `folder`.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The file a rewrite makes: reached through the target's folder held open, so a link put on the way (after the image
// was read) never leads the new bytes or the rename out of it; no incomplete file ever stands at the target's name;
// the target keeps its permissions.
TEST(ReplacementFile, OnlyAWholeFileTakesTheTargetsPlaceInTheFolderHeld) {
    namespace fs = std::filesystem;
    const Bytes mine{1, 2, 3};
    const Bytes users{'u', 's', 'e', 'r'};
    struct Case {
        const char* name;
        bool targetExists;
        bool linkBeforeOpen; // the folder is a link to the outside when the file is made
        bool linkBeforeCommit;
        bool committed; // the answer of commit
    };
    // In the third case the link is there before the file is made, so commit must report an error
    // and the old target keeps its content. In the fourth the real folder is already held when the
    // link appears, so commit succeeds and the new bytes land in the folder that was moved aside.
    const std::vector<Case> cases = {
        {"a new target", false, false, false, true},
        {"an existing target", true, false, false, true},
        {"its folder a link when the file is made", true, true, false, false},
        {"its folder swapped for a link before the commit", true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kavro_test::TempDir root;
        kavro_test::TempDir outside;
        // These names are ones the target or a temporary file might use. A write that strayed
        // through the link would change their bytes or add a name, and both are checked.
        for (const char* name : {"x.jpg", "x.jpg.1", "x.jpg.tmp"}) kavro_test::writeFileBytes(outside / name, users);
        const fs::path folder = root / "cam";
        const fs::path aside = root / "aside";
        fs::create_directory(folder);
        // A store's root: below it no link is followed (elsewhere a path handed in is the user's, links and all).
        std::error_code opened;
        const libkavro::StoreRoot store(libkavro::HeldFolder::openRoot(root.path(), opened), root.path());
        ASSERT_TRUE(store.valid()) << opened.message();
        const fs::path target = folder / "x.jpg";
        if (c.targetExists) {
            kavro_test::writeFileBytes(target, {9});
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        // Moves the real folder aside and puts a link to the outside at its old path, so the same
        // path now leads elsewhere.
        const auto swap = [&] {
            fs::rename(folder, aside);
            fs::create_directory_symlink(outside.path(), folder);
        };
        if (c.linkBeforeOpen) swap();
        {
            ReplacementFile file(target, target, libkavro::HeldFolder::Links::Users, store);
            if (file.isOpen()) {
                ASSERT_TRUE(file.write(mine));
                if (!c.targetExists) {
                    EXPECT_FALSE(fs::exists(target)) << "an incomplete file at the target's name";
                }
            }
            if (c.linkBeforeCommit) swap();
            // Commit returns an error value that is false on success, hence the negation. It is
            // also called when the file did not open, and must then report failure.
            EXPECT_EQ(!file.commit(), c.committed);
        }
        EXPECT_EQ(namesIn(outside.path()), (std::set<std::string>{"x.jpg", "x.jpg.1", "x.jpg.tmp"}));
        for (const char* name : {"x.jpg", "x.jpg.1", "x.jpg.tmp"})
            EXPECT_EQ(kavro_test::readFileBytes(outside / name), users) << name;
        // After a swap the real folder is found under its new name; looking through the link would
        // inspect the outside instead.
        const fs::path held = fs::is_symlink(folder) ? aside : folder;
        EXPECT_EQ(namesIn(held), std::set<std::string>{"x.jpg"});
        EXPECT_EQ(kavro_test::readFileBytes(held / "x.jpg"), c.committed ? mine : Bytes{9});
        if (c.targetExists) {
            EXPECT_EQ(fs::status(held / "x.jpg").permissions(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
    }
}

// A new file made in a folder of the caller's on another file system: its bytes reach the target all the same, and
// neither folder keeps a temporary file.
TEST(ReplacementFile, ATemporaryFileOnAnotherFileSystemIsCopiedNextToTheTarget) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X characters in this very string, so the path may be read from it only
    // after the call has succeeded.
    std::string shm = "/dev/shm/kavro-replacement-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm.data())) GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path elsewhere = shm;
    kavro_test::TempDir root;
    const fs::path target = root / "x.jpg";
    kavro_test::writeFileBytes(target, {9});
    {
        ReplacementFile file(target, elsewhere / "x.jpg");
        ASSERT_TRUE(file.isOpen());
        EXPECT_EQ(file.path(), elsewhere / "x.jpg");
        ASSERT_TRUE(file.write(Bytes(100'000, 7)));
        // No error is expected, although a rename cannot cross file systems: the bytes have to be
        // copied into the target's folder first.
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(kavro_test::readFileBytes(target), Bytes(100'000, 7));
    EXPECT_EQ(namesIn(root.path()), std::set<std::string>{"x.jpg"});
    // Checked after the inner scope has closed, when the replacement file is destroyed and any
    // clean-up it does is finished.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(elsewhere);
}

} // namespace
