// The MP4 reader on hand-built files: the cases no muxer writes (the camera's maker-note box, heads of
// files, malformed and looping structures) and exact values of the codec tables. Files written by ffmpeg
// are checked against ffprobe in Mpeg4ProbeTest.cpp.

#include "files/Mpeg4Parser.h"

#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/Mp4Boxes.h"
#include "support/Mpeg4Printers.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace libkavro;
using namespace libkavro::mpeg4;
using namespace kavro_test::mp4;
using kavro_test::LogLine;
using kavro_test::ScopedLogCapture;
using testing::HasSubstr;

namespace {

using Error = Mpeg4Parser::LoadMetadataError;

// The frame rate comes from the sample count divided by the movie's length, so the 240 samples
// matter here and their length of 40 does not: in the 10 s movie built by movieFile this track
// runs at 24 frames per second.
Bytes avcTrack(uint8_t profile = 100) {
    return trak(tkhd(0, 64, 48), stsd({videoEntry("avc1", 64, 48, avcC(profile))}), stts({{240, 40}}));
}

// ftyp, then a movie of 10 s (time scale 1000) with the given tracks and extra boxes.
Bytes movieFile(const Bytes& tracks, const Bytes& fileType = ftyp()) {
    // An empty fileType yields the movie box alone. The malformed-structure cases use that to
    // place a readable movie behind a broken box.
    return cat({fileType, box("moov", cat({mvhd(1000, 10'000), tracks}))});
}

// Parsing is finished once the constructor returns. The second argument is the name that read
// errors quote in their log line.
Mpeg4Parser parseBytes(const Bytes& bytes) { return Mpeg4Parser(bytes, "clip.mp4"); }

// Throws instead of asserting because gtest's fatal assertions need a function returning void, and
// this one is used inside expressions. The movie is returned by value, so the parser may be a
// temporary; a caller's const reference then keeps the returned copy alive.
Mpeg4Movie movieOf(const Mpeg4Parser& parser) {
    if (!std::holds_alternative<Mpeg4Movie>(parser.result)) {
        const auto& error = std::get<Error>(parser.result);
        throw std::runtime_error("no movie, error code " + std::to_string(error.code));
    }
    return std::get<Mpeg4Movie>(parser.result);
}

// Level, tag and full text must all match one line; other lines around it are ignored. Tests whose
// message ends in text they cannot predict use HasSubstr instead.
bool logged(const std::vector<LogLine>& lines, LogLevel level, const std::string& message) {
    return std::ranges::any_of(lines, [&](const LogLine& line) {
        return line.level == level && line.tag == "libkavro" && line.message == message;
    });
}

TEST(Mpeg4ParserTest, ReadsAWholeMovie) {
    // The two table entries of the video track must be added up: 200 + 40 = 240 samples over 10 s
    // gives 24. The header time 3,786,825,600 less 2,082,844,800 gives the expected Unix time
    // 1,703,980,800.
    const Bytes file = movieFile(cat(
        {trak(tkhd(3'786'825'600, 64, 48), stsd({videoEntry("avc1", 64, 48, avcC(100))}), stts({{200, 50}, {40, 50}})),
         trak(tkhd(3'786'825'600, 0, 0), stsd({soundEntry("mp4a", 0, 2)}), stts({{480, 1024}}))}));
    const Mpeg4Parser parser = parseBytes(file);
    const Mpeg4Movie expected{
        .majorBrand = "isom",
        .compatibleBrands = {"isom", "iso2"},
        .creationTime = 1'703'980'800,
        .durationSeconds = 10.0,
        .framesPerSecond = 24.0, // the video track's table decides: 240 samples in 10 s
        .videoTracks = {{.width = 64, .height = 48, .codec = "avc1", .profile = "High"}},
        .audioTracks = {{.codec = "mp4a", .channels = 2}},
    };
    EXPECT_EQ(movieOf(parser), expected);
}

// An audio track before the video track lends it neither its rate nor its header's rotation.
TEST(Mpeg4ParserTest, TakesRateAndFieldsFromTheVideoTrackWhicheverComesFirst) {
    // Both traps are in this track: 469 samples would give 46.9 frames per second, and a = 0 with
    // b = 0x10000 would give orientation 1.
    const Bytes audio = trak(tkhd(0, 0, 0, 0, 0x10000), stsd({soundEntry("mp4a", 0, 2)}), stts({{469, 1024}}));
    // Without a track header of its own, the video track must keep the default orientation, so a
    // value left over from the audio header would show up in the comparison.
    const Bytes video = trak({}, stsd({videoEntry("avc1", 64, 48, avcC(100))}), stts({{250, 40}}));
    const Mpeg4VideoTrack videoTrack{.width = 64, .height = 48, .codec = "avc1", .profile = "High"};
    for (const auto& [name, tracks] :
         {std::pair{"audio first", cat({audio, video})}, std::pair{"video first", cat({video, audio})}}) {
        SCOPED_TRACE(name);
        const Mpeg4Movie movie = movieOf(parseBytes(movieFile(tracks)));
        EXPECT_EQ(movie.framesPerSecond, 25.0);
        EXPECT_EQ(movie.videoTracks, std::vector{videoTrack});
    }
}

// Box header, major brand and minor version take 16 bytes, and each compatible brand adds four:
// size 28 leaves (28 - 16) / 4 = 3 brands. The sixth brand also fills four bytes but is expected
// as "qt", so padding is not part of a brand.
TEST(Mpeg4ParserTest, AcceptsAFileTypeBoxOfAnyValidSize) {
    struct Case {
        uint32_t size;
        std::vector<std::string> compatibleBrands;
    };
    const Case cases[] = {
        {16, {}},
        {20, {"isom"}},
        {24, {"isom", "iso2"}},
        {28, {"isom", "iso2", "avc1"}},
        {32, {"isom", "iso2", "avc1", "mp41"}},
        {40, {"isom", "iso2", "avc1", "mp41", "mp42", "qt"}},
    };
    for (const auto& [size, brands] : cases) {
        SCOPED_TRACE(size);
        const Mpeg4Movie& movie = movieOf(parseBytes(movieFile(avcTrack(), ftyp(size))));
        EXPECT_EQ(movie.majorBrand, "isom");
        EXPECT_EQ(movie.compatibleBrands, brands);
        EXPECT_EQ(movie.videoTracks.size(), 1u);
    }
}

TEST(Mpeg4ParserTest, FilesThatDoNotOpenWithAFileTypeBoxAreNotMovies) {
    // The first box is 8 + 4 = 12 bytes long, short of the 16 a file type box needs. The second
    // file has a good one, but not at the start. The third ends inside the eight-byte box header,
    // and the last is empty.
    const Bytes cases[] = {
        movieFile(avcTrack(), box("ftyp", {'i', 's', 'o', 'm'})), // too small to be one
        cat({box("free", {}), movieFile(avcTrack())}),
        Bytes{0, 0, 0, 24, 'f', 't', 'y'},
        {},
    };
    for (const auto& bytes : cases) {
        // The capture has to exist before the parser is built, since the log lines are written
        // during construction. A new one per case keeps the lines of different cases apart.
        ScopedLogCapture log;
        const Mpeg4Parser parser = parseBytes(bytes);
        EXPECT_EQ(parser.result, (decltype(parser.result){Error{Mpeg4Parser::noMovie}}));
        // Input that is simply not a movie is an ordinary outcome and must not be logged as an
        // error. The comparison relies on LogLevel being ordered by severity.
        for (const auto& line : log.takeLines()) EXPECT_LT(line.level, LogLevel::ERROR) << line;
    }
}

TEST(Mpeg4ParserTest, NamesCodecsAndProfiles) {
    struct Case {
        const char* name;
        Bytes entry;
        Mpeg4VideoTrack expected;
    };
    // For HEVC the first argument holds the profile in its low five bits and the tier in bit 0x20,
    // so 0x21 is Main in the High tier. The second is 30 times the level: 153 / 30 = 5.1. If
    // either the profile or the level has no name, the whole text is absent, but the track is
    // still listed.
    const Case cases[] = {
        {"avc High", videoEntry("avc1", 1920, 1080, avcC(100)), {1920, 1080, "avc1", "High"}},
        {"avc 4:4:4 Predictive", videoEntry("avc1", 64, 48, avcC(244)), {64, 48, "avc1", "High 4:4:4 Predictive"}},
        {"avc unnamed profile", videoEntry("avc1", 64, 48, avcC(99)), {64, 48, "avc1", std::nullopt}},
        {"hevc Main 10, Main tier, 5.1",
         videoEntry("hvc1", 3840, 2160, hvcC(0x02, 153)),
         {3840, 2160, "hvc1", "Main 10@Main@5.1"}},
        {"hevc Main, High tier, 4.1", videoEntry("hvc1", 64, 48, hvcC(0x21, 123)), {64, 48, "hvc1", "Main@High@4.1"}},
        {"hevc unnamed level", videoEntry("hvc1", 64, 48, hvcC(0x02, 151)), {64, 48, "hvc1", std::nullopt}},
        {"hevc unnamed profile", videoEntry("hvc1", 64, 48, hvcC(0x04, 153)), {64, 48, "hvc1", std::nullopt}},
        {"ProRes size from the track header", proResEntry("apch", 0, 0), {3840, 2160, "ProRes", "422 (HQ)"}},
        {"ProRes size from the entry", proResEntry("apco", 1920, 1080), {1920, 1080, "ProRes", "422 (Proxy)"}},
        {"ProRes 4444 XQ", proResEntry("ap4x", 0, 7), {3840, 2160, "ProRes", "4444 (XQ)"}},
    };
    for (const auto& [name, entry, expected] : cases) {
        SCOPED_TRACE(name);
        // The track header says 3840x2160 in every case, so the 64x48 cases show that the entry's
        // size wins. ProRes falls back to the header when the entry's width is 0: the entry with 0
        // and 7 takes both sides from the header, not just the missing one.
        const Mpeg4Movie& movie = movieOf(parseBytes(movieFile(trak(tkhd(0, 3840, 2160), stsd({entry})))));
        EXPECT_EQ(movie.videoTracks, std::vector{expected});
    }
}

TEST(Mpeg4ParserTest, ReadsSoundEntriesOfVersionsZeroAndTwo) {
    const Mpeg4Movie& movie = movieOf(parseBytes(movieFile(cat({
        avcTrack(),
        trak(tkhd(0, 0, 0), stsd({soundEntry("mp4a", 0, 2), soundEntry("lpcm", 2, 6), soundEntry("twos", 0, 1)})),
        trak(tkhd(0, 0, 0), stsd({soundEntry("mp4a", 1, 2), soundEntry("sowt", 0, 2), soundEntry("lpcm", 2, 300)})),
    }))));
    // Four of the six entries remain, in file order. The version 1 "mp4a" and the "sowt" entry are
    // passed over without ending the walk, so the "lpcm" behind them is still read. Its 300
    // channels come back as the low eight bits, 300 - 256 = 44.
    const std::vector<Mpeg4AudioTrack> expected{{"mp4a", 2}, {"lpcm", 6}, {"twos", 1}, {"lpcm", 44}};
    EXPECT_EQ(movie.audioTracks, expected);
}

TEST(Mpeg4ParserTest, TracksTakeTheOrientationOfTheirTrackHeader) {
    // Matrix values are 16.16 fixed point, so 0x10000 is 1.0.
    constexpr int32_t one = 0x10000;
    // The pairs are the a and b of the track header's matrix. The four with one unit value and one
    // zero map to 0 to 3; other combinations, such as both set or both zero, count as not rotated.
    const std::pair<std::pair<int32_t, int32_t>, int32_t> cases[] = {
        {{one, 0}, 0}, {{0, one}, 1}, {{-one, 0}, 2}, {{0, -one}, 3}, {{one, one}, 0}, {{0, 0}, 0},
    };
    for (const auto& [ab, expected] : cases) {
        SCOPED_TRACE(expected);
        const auto [a, b] = ab;
        const Bytes track = trak(tkhd(0, 64, 48, a, b), stsd({videoEntry("avc1", 64, 48, avcC(100))}));
        EXPECT_EQ(movieOf(parseBytes(movieFile(track))).videoTracks.at(0).orientation, expected);
    }
}

// Box times count seconds from the start of 1904, which is 2,082,844,800 seconds before Unix time
// begins. That exact value is therefore a valid 0, while one second less has no unsigned result
// and must give nullopt instead of wrapping.
TEST(Mpeg4ParserTest, ConvertsBoxTimesToUnixTime) {
    EXPECT_EQ(Mpeg4Parser::convertCFAbsoluteTime(3'786'825'600), 1'703'980'800u);
    EXPECT_EQ(Mpeg4Parser::convertCFAbsoluteTime(2'082'844'800), 0u);
    EXPECT_EQ(Mpeg4Parser::convertCFAbsoluteTime(2'082'844'799), std::nullopt);
    EXPECT_EQ(Mpeg4Parser::convertCFAbsoluteTime(1000), std::nullopt);
}

TEST(Mpeg4ParserTest, ReadsTheMakerNoteBox) {
    // Values beyond four bytes lie after the directory; their offsets count from the box's first byte.
    Bytes values;
    // Five characters and the terminating zero make the count of 6 given in the directory entry.
    // The expected "ABC" shows that trailing spaces and the zero are dropped.
    putText(values, "ABC  ", 5, ' ');
    values.push_back(0);
    // The fixed part with the directory's start takes 94 bytes and each entry 12, so the values
    // begin at 94 + 36 = 130. The factor 3 must follow the number of entries passed to kavr below.
    const uint32_t valuesOffset = 94 + 12 * 3;
    const Bytes note =
        kavr("Maker", "Camera One", {{1042, 2, 6, valuesOffset}, {1055, 4, 1, 0x01020304}, {7, 3, 1, 5}}, values);
    const Mpeg4Movie& movie = movieOf(parseBytes(movieFile(cat({avcTrack(), box("udta", note)}))));
    // The entry with id 7 has no counterpart here and must not disturb the others. The values of
    // text3, text4 and numbers are not passed in above, so they depend on what kavr itself writes.
    const KavroMakerNote expected{
        .make = "Maker",
        .model = "Camera One",
        .text3 = "V1.00",
        .text4 = "",
        .numbers = {1, 2, 3, 4},
        .text1042 = "ABC",
        .number1055 = 0x01020304,
    };
    EXPECT_EQ(movie.makerNote, expected);
}

TEST(Mpeg4ParserTest, OnlyTheLastUserDataBoxCounts) {
    const Bytes note = kavr("Maker", "Camera One", {});
    // With 80 bytes of content this box is longer than the minimum for a maker note, so it is
    // turned down for its type and not for its length.
    const Bytes other = box("meta", Bytes(80, 0));
    // A later user data box without a note also clears the note found earlier; the two are not
    // merged.
    EXPECT_FALSE(movieOf(parseBytes(movieFile(cat({box("udta", note), avcTrack(), box("udta", other)})))).makerNote);
    EXPECT_TRUE(movieOf(parseBytes(movieFile(cat({box("udta", other), avcTrack(), box("udta", note)})))).makerNote);
    // A maker note is at least 60 bytes long.
    EXPECT_FALSE(movieOf(parseBytes(movieFile(cat({avcTrack(), box("udta", box("KAVR", Bytes(50, ' ')))})))).makerNote);
}

TEST(Mpeg4ParserTest, AMakerNoteReachingPastTheFileIsAReadError) {
    Bytes note = kavr("Maker", "Camera One", {{1042, 2, 64, 200}}); // value beyond the end of the file
    ScopedLogCapture log;
    const Mpeg4Parser parser = parseBytes(movieFile(cat({avcTrack(), box("udta", note)})));
    // The failed read replaces the whole result: the video track ahead of the note was well
    // formed, yet no partial movie is handed out.
    EXPECT_EQ(std::get<Error>(parser.result), (Error{Mpeg4Parser::readFailed}));
    const auto lines = log.takeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, LogLevel::ERROR);
    EXPECT_THAT(lines.back().message, HasSubstr("Mpeg4Parser: error occurred while reading \"clip.mp4\" - "));
}

TEST(Mpeg4ParserTest, AHeadOfAFileSaysHowManyBytesTheMovieNeeds) {
    // The movie box claims 412,000 bytes; only the first 300,000 are there.
    Bytes head = cat({ftyp(), box("moov", mvhd(1000, 10'000), 412'000 - 24)});
    // The real content is far shorter than this; resize fills up with zeros to reach the wanted
    // length.
    head.resize(300'000);
    ScopedLogCapture log;
    const Mpeg4Parser parser = parseBytes(head);
    // The error carries the length needed from the start of the file, not the 112,000 bytes still
    // missing. The outer parentheses are needed because the macro would otherwise split its
    // arguments at the comma inside the braces.
    EXPECT_EQ(std::get<Error>(parser.result), (Error{Mpeg4Parser::needsMoreBytes, 412'000}));
    EXPECT_TRUE(logged(log.takeLines(), LogLevel::WARN,
                       "Mpeg4Parser: the MOOV container needs at least 412000 bytes but we only have 300000"));
}

TEST(Mpeg4ParserTest, AFailedBoxSkipsTheRestOfItsContainer) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::pair<LogLevel, std::string>> lines;
    };
    // In both cases a good part follows the bad box, and noMovie shows it was skipped. The version
    // 1 header hides the track behind it. The short table, which announces 9 entries but holds
    // one, stands before stsd on purpose: in the other order the codec would already have been
    // read.
    const Case cases[] = {
        {"movie header of version 1",
         cat({ftyp(), box("moov", cat({mvhd(1000, 10'000, 1), avcTrack()}))}),
         {{LogLevel::ERROR, "unknown MovieHeaderBox version 1"},
          {LogLevel::WARN, "Mpeg4Parser: failed to parse mvhd.. parsing failed"}}},
        {"time-to-sample table shorter than its count",
         movieFile(trak(tkhd(0, 64, 48), cat({box("stts", {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1}),
                                              stsd({videoEntry("avc1", 64, 48, avcC(100))})}))),
         {{LogLevel::WARN, "warn: not enough bytes for STTS parsing.. fps will not be available"},
          {LogLevel::WARN, "Mpeg4Parser: failed to parse stts.. parsing failed"}}},
    };
    for (const auto& [name, file, lines] : cases) {
        SCOPED_TRACE(name);
        ScopedLogCapture log;
        const Mpeg4Parser parser = parseBytes(file);
        EXPECT_EQ(std::get<Error>(parser.result), (Error{Mpeg4Parser::noMovie}));
        const auto logLines = log.takeLines();
        for (const auto& [level, message] : lines) EXPECT_TRUE(logged(logLines, level, message)) << message;
    }
}

// Crafted structures end in a result and a log line; none loops, recurses without bound or divides by 0.
TEST(Mpeg4ParserTest, MalformedStructuresEndTheWalk) {
    Bytes nested = avcTrack();
    // Forty levels go well past the limit of 16. The reported offset is 24 + 17 * 8 = 160: the
    // file type box, then seventeen movie headers of eight bytes each.
    for (int i = 0; i < 40; ++i) nested = box("moov", nested);
    Bytes extendedZero = box("free", {});
    // A 32-bit size of 1 means that a 64-bit size follows the type. Here that size is 0, which
    // would leave the walk on the same box for good.
    extendedZero[3] = 1;
    put64(extendedZero, 0);
    Bytes wrapping = box("free", {});
    wrapping[3] = 1;
    // Added to the box's offset of 24, this size overflows to 15, a position before the box
    // itself, so a plain check of the end against the file's length would let it pass.
    put64(wrapping, ~uint64_t{0} - 8);
    // A complete entry apart from its size of 0, by which a loop over the entries would never move
    // forward.
    const Bytes emptyEntry{0, 0, 0, 0, 'a', 'v', 'c', '1', 0, 0, 0, 0, 0, 0, 0, 1};

    struct Case {
        const char* name;
        Bytes file;
        LogLevel level;
        std::string message;
    };
    // The first three cases put a readable movie after the bad box, so noMovie proves that the
    // walk stops there instead of searching on. Offsets in the messages count from the start of
    // the file; 24 is the length of the default file type box, and 280 shifts if a helper changes
    // the size of any box before the entry.
    const Case cases[] = {
        {"extended size 0", cat({ftyp(), extendedZero, movieFile(avcTrack(), {})}), LogLevel::ERROR,
         "Mpeg4Parser: invalid size 0 of atom free at offset 24"},
        {"size below the header", cat({ftyp(), box("free", {}, 4), movieFile(avcTrack(), {})}), LogLevel::ERROR,
         "Mpeg4Parser: invalid size 4 of atom free at offset 24"},
        {"size that wraps", cat({ftyp(), wrapping, movieFile(avcTrack(), {})}), LogLevel::ERROR,
         "Mpeg4Parser: invalid size 18446744073709551607 of atom free at offset 24"},
        {"empty sample entry",
         movieFile(trak(tkhd(0, 64, 48), box("stsd", cat({{0, 0, 0, 0, 0, 0, 0, 1}, emptyEntry})))), LogLevel::ERROR,
         "Mpeg4Parser: invalid size 0 of sample description avc1 at offset 280"},
        {"nesting without end", cat({ftyp(), nested}), LogLevel::ERROR,
         "Mpeg4Parser: atoms nested deeper than 16 levels at offset 160"},
    };
    for (const auto& [name, file, level, message] : cases) {
        SCOPED_TRACE(name);
        ScopedLogCapture log;
        const Mpeg4Parser parser = parseBytes(file);
        EXPECT_EQ(std::get<Error>(parser.result), (Error{Mpeg4Parser::noMovie}));
        const auto lines = log.takeLines();
        EXPECT_TRUE(logged(lines, level, message)) << testing::PrintToString(lines);
    }
}

TEST(Mpeg4ParserTest, AMovieWithoutTimeScaleHasNoDurationAndNoRate) {
    ScopedLogCapture log;
    // The track has its 240 samples, but without a time scale the length is unknown, so the rate
    // must be absent and not infinite or 0. The movie itself is still returned.
    const Bytes file = cat({ftyp(), box("moov", cat({mvhd(0, 10'000), avcTrack()}))});
    const Mpeg4Movie& movie = movieOf(parseBytes(file));
    EXPECT_EQ(movie.durationSeconds, 0.0);
    EXPECT_EQ(movie.framesPerSecond, std::nullopt);
    EXPECT_TRUE(
        logged(log.takeLines(), LogLevel::WARN, "Mpeg4Parser: movie time scale is 0.. duration will not be available"));

    // Here the time scale is valid and the length is 0, which would again make the rate a division
    // by zero.
    const Bytes noDuration = cat({ftyp(), box("moov", cat({mvhd(1000, 0), avcTrack()}))});
    EXPECT_EQ(movieOf(parseBytes(noDuration)).framesPerSecond, std::nullopt);
}

TEST(Mpeg4ParserTest, KeepsBoundedListsOfTracksAndBrands) {
    // The entry count in these eight bytes stays 0 although entries follow: they are read up to
    // the end of the box, whatever the count says.
    Bytes body{0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes entry = soundEntry("mp4a", 0, 2);
    // Each sample entry makes a track of its own, so a single trak box can exceed the limit. The
    // limit covers both kinds together: one video track leaves room for 255 audio tracks.
    for (size_t i = 0; i < Mpeg4Parser::maxTracks + 10; ++i) body.insert(body.end(), entry.begin(), entry.end());
    Bytes brands;
    putText(brands, "isom", 4);
    put32(brands, 0);
    // Of these 300 brands the first 256 are kept and 44 dropped, without failing the file.
    for (int i = 0; i < 300; ++i) putText(brands, "mp42", 4);

    ScopedLogCapture log;
    const Mpeg4Movie& movie =
        movieOf(parseBytes(movieFile(cat({avcTrack(), trak(tkhd(0, 0, 0), box("stsd", body))}), box("ftyp", brands))));
    EXPECT_EQ(movie.videoTracks.size() + movie.audioTracks.size(), Mpeg4Parser::maxTracks);
    EXPECT_EQ(movie.compatibleBrands.size(), 256u);
    const auto lines = log.takeLines();
    EXPECT_TRUE(logged(lines, LogLevel::WARN, "Mpeg4Parser: more than 256 tracks.. the rest is ignored"));
    EXPECT_TRUE(logged(lines, LogLevel::WARN, "Mpeg4Parser: more than 256 compatible brands.. the rest is ignored"));
}

// Long tables are read in chunks; every entry counts.
TEST(Mpeg4ParserTest, SumsLongTimeToSampleTables) {
    Bytes table{0, 0, 0, 0};
    put32(table, 1500);
    // The entries take 1500 * 8 = 12,000 bytes. Each stands for two samples, so a chunk that was
    // left out or counted twice would move the rate away from 300.
    for (int i = 0; i < 1500; ++i) {
        put32(table, 2);
        put32(table, 1);
    }
    const Bytes track = trak(tkhd(0, 64, 48), cat({stsd({videoEntry("avc1", 64, 48, avcC(100))}), box("stts", table)}));
    EXPECT_EQ(movieOf(parseBytes(movieFile(track))).framesPerSecond, 300.0); // 3000 samples in 10 s
}

TEST(Mpeg4ParserTest, ReadsFilesAndReportsOnesItCannotOpen) {
    const kavro_test::TempDir folder;
    kavro_test::writeFileBytes(folder / "clip.mp4", movieFile(avcTrack()));
    EXPECT_EQ(movieOf(Mpeg4Parser(folder / "clip.mp4")).videoTracks.size(), 1u);

    // Started after the good file has been read, so that the count of one line below concerns the
    // missing file alone.
    ScopedLogCapture log;
    const Mpeg4Parser missing(folder / "missing.mp4");
    EXPECT_EQ(std::get<Error>(missing.result), (Error{Mpeg4Parser::readFailed}));
    const auto lines = log.takeLines();
    // Must be fatal, because the next statement reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, HasSubstr("Mpeg4Parser: error occurred while reading \"" +
                                            (folder / "missing.mp4").string() + "\" - "));
}

} // namespace
