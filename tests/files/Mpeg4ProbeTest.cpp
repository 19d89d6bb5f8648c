// The MP4 reader against ffprobe on files that ffmpeg writes (tests/data/make-video-fixtures.sh).

#include "files/Mpeg4Parser.h"

#include "support/ImageFixtures.h"
#include "support/Mpeg4Printers.h"
#include "support/VideoFixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>

using namespace libkavro::mpeg4;
using kavro_test::Probe;

namespace {

// One file to compare. `audioRead` defaults to true, so an entry normally needs only a name; where
// it is false, the audio streams ffprobe reports are left out of the expectation and the reader
// must return no audio track.
struct Fixture {
    const char* file;
    // ffmpeg writes QuickTime AAC with a sound description of version 1, which the reader does not read.
    bool audioRead = true;
};

const Fixture fixtures[] = {
    // clang-format off
    {"h264-high-aac.mp4"},  {"h264-main-faststart.mp4"}, {"h264-high10.mp4"},   {"h264-high444.mp4"},
    {"hevc-main.mp4"},      {"hevc-main10.mp4"},         {"hevc-rext.mp4"},     {"prores-hq-twos.mov"},
    {"prores-proxy-lpcm.mov"}, {"prores-4444.mov"},      {"h264-aac.mov", false}, {"h264-rotate90.mp4"},
    {"h264-rotate180.mp4"}, {"h264-rotate270.mp4"}, {"aac-first-h264.mp4"},
    // clang-format on
};

std::filesystem::path fixture(const std::string& file) { return kavro_test::videoFixtureFolder() / file; }

// The parser has already run when its constructor returns, leaving a movie or another alternative
// in `result`. Throwing here names the file in the test output; the movie is returned as a copy,
// so it outlives the local parser.
Mpeg4Movie readMovie(const std::filesystem::path& path) {
    const Mpeg4Parser parser(path);
    if (!std::holds_alternative<Mpeg4Movie>(parser.result)) throw std::runtime_error("no movie in " + path.string());
    return std::get<Mpeg4Movie>(parser.result);
}

// "2023-12-31T00:00:00.000000Z" as Unix seconds.
uint32_t unixTime(const std::string& text) {
    // Zeroed first because strptime sets only the fields its format names, while timegm reads
    // others too.
    std::tm time{};
    // Matching stops after the seconds, so the fraction and the Z are ignored.
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &time)) throw std::runtime_error("bad time " + text);
    // timegm takes the fields as UTC; mktime would shift the result by the time zone of the
    // machine.
    return static_cast<uint32_t>(timegm(&time));
}

// The reader's profile text for what ffprobe says of a video stream.
std::optional<std::string> expectedProfile(const Probe& probe, int stream) {
    const std::string codec = probe.stream(stream, "codec_name");
    const std::string profile = probe.stream(stream, "profile");
    if (codec == "h264") return profile == "Constrained Baseline" ? "Baseline" : profile;
    if (codec == "hevc") {
        // Other HEVC profiles are expected to have no profile text at all, not ffprobe's name for
        // them.
        if (profile != "Main" && profile != "Main 10" && profile != "Main Still Picture") return std::nullopt;
        // The level is level_idc / 30.
        const char* tier = probe.at("trace.general_tier_flag") == "1" ? "High" : "Main";
        // Dividing by 30.0 keeps the fraction: level 93 gives 3.1, and since :g drops trailing
        // zeros, 120 gives 4, as in Main@Main@4.
        return fmt::format("{}@{}@{:g}", profile, tier, std::stoi(probe.stream(stream, "level")) / 30.0);
    }
    static const std::map<std::string, std::string> proRes{
        {"Proxy", "422 (Proxy)"}, {"LT", "422 (LT)"}, {"Standard", "422"},
        {"HQ", "422 (HQ)"},       {"4444", "4444"},   {"XQ", "4444 (XQ)"},
    };
    // Any codec other than h264 and hevc ends up here, and a profile missing from the map throws
    // std::out_of_range.
    return proRes.at(profile);
}

// ffprobe gives the display rotation counter-clockwise; the reader counts quarter turns of the track matrix.
int32_t expectedOrientation(const Probe& probe, int stream) {
    const auto rotation = probe.find("streams." + std::to_string(stream) + ".side_data_list.0.rotation");
    const int degrees = rotation ? std::stoi(*rotation) : 0;
    // A rotation of 90 gives 270 / 90 = 3 turns and -90 gives (450 % 360) / 90 = 1. The modulo
    // also folds the 360 that comes from a rotation of 0 back to no turn.
    return ((360 - degrees) % 360) / 90;
}

TEST(Mpeg4ProbeTest, AgreesWithFfprobe) {
    for (const auto& [file, audioRead] : fixtures) {
        SCOPED_TRACE(file);
        const Probe probe(fixture(file));
        const Mpeg4Movie movie = readMovie(fixture(file));

        std::string brands;
        // Brands are four characters wide in the file, so a shorter one is padded with blanks
        // before it is joined or compared.
        for (const auto& brand : movie.compatibleBrands) brands += fmt::format("{:<4}", brand);
        EXPECT_EQ(fmt::format("{:<4}", movie.majorBrand.value_or("")), probe.at("format.tags.major_brand"));
        EXPECT_EQ(brands, probe.at("format.tags.compatible_brands"));
        const double duration = std::stod(probe.at("format.duration"));
        EXPECT_NEAR(movie.durationSeconds, duration, 1e-6);
        const auto created = probe.find("streams.0.tags.creation_time");
        // Both sides must lack the time together: a file without the tag expects an empty
        // optional, not 0.
        EXPECT_EQ(movie.creationTime, created ? std::optional(unixTime(*created)) : std::nullopt);

        std::vector<Mpeg4VideoTrack> videoTracks;
        std::vector<Mpeg4AudioTrack> audioTracks;
        std::optional<double> framesPerSecond;
        const int streams = std::stoi(probe.at("format.nb_streams"));
        for (int i = 0; i < streams; ++i) {
            const std::string type = probe.stream(i, "codec_type");
            if (type == "video") {
                const bool proRes = probe.stream(i, "codec_name") == "prores";
                videoTracks.push_back({
                    .width = static_cast<uint16_t>(std::stoi(probe.stream(i, "width"))),
                    .height = static_cast<uint16_t>(std::stoi(probe.stream(i, "height"))),
                    .codec = proRes ? "ProRes" : probe.stream(i, "codec_tag_string"),
                    .profile = expectedProfile(probe, i),
                    .orientation = expectedOrientation(probe, i),
                });
                // Only the first video stream sets the expected rate, as its frame count over the
                // duration of the whole file.
                if (!framesPerSecond) framesPerSecond = std::stoi(probe.stream(i, "nb_frames")) / duration;
            } else if (type == "audio" && audioRead) {
                audioTracks.push_back({probe.stream(i, "codec_tag_string"),
                                       static_cast<uint8_t>(std::stoi(probe.stream(i, "channels")))});
            }
        }
        EXPECT_EQ(movie.videoTracks, videoTracks);
        EXPECT_EQ(movie.audioTracks, audioTracks);
        ASSERT_TRUE(movie.framesPerSecond);
        EXPECT_NEAR(*movie.framesPerSecond, *framesPerSecond, 1e-9);
        EXPECT_FALSE(movie.makerNote);
    }
}

// A caller holding the head of a file learns how much of it the movie box needs, and that much is enough.
TEST(Mpeg4ProbeTest, AHeadOfAFileAsksForTheRestOfItsMovieBox) {
    const auto path = fixture("h264-main-faststart.mp4");
    const auto bytes = kavro_test::readFileBytes(path);
    const Mpeg4Movie whole = readMovie(path);

    const auto parseHead = [&](size_t size) { return Mpeg4Parser(std::span(bytes.data(), size), "head.mp4").result; };
    const auto first = parseHead(64);
    ASSERT_TRUE(std::holds_alternative<Mpeg4Parser::LoadMetadataError>(first));
    const auto needed = std::get<Mpeg4Parser::LoadMetadataError>(first).bytesNeeded;
    ASSERT_TRUE(needed);
    ASSERT_LT(*needed, bytes.size()); // the media data follows the movie box
    // The number reported must not depend on how much was passed in: a short head and one that is
    // a single byte too small both name the same total.
    for (const size_t size : {size_t{512}, static_cast<size_t>(*needed - 1)}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(parseHead(size),
                  (decltype(first){Mpeg4Parser::LoadMetadataError{Mpeg4Parser::needsMoreBytes, needed}}));
    }
    // Exactly the requested bytes give the same movie as the whole file. Building a value of the
    // variant type compares the alternative held as well as its contents.
    EXPECT_EQ(parseHead(*needed), (decltype(first){whole}));
}

} // namespace
