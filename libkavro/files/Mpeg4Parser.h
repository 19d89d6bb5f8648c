#pragma once

#include "files/Mpeg4Movie.h"
#include "foundation/RawDataReader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace libkavro::mpeg4 {

// Reads the metadata of one MP4 or QuickTime video: brands, movie duration, frame rate, creation time,
// the video and audio tracks with their codecs, and the camera's maker-note box.
//
// Built for one file, read once (`result`) and dropped. The file is read through a bounded reader, so any
// input ends in a result: a movie with at least one video track, or an error. Error code 1 says how many
// bytes of the file the movie box needs, so that a caller holding only the head of a file can fetch that
// much and try again. Every problem is one log line under the library's tag; the constructor never throws.
// Crafted input cannot make the walk loop (every box and sample entry moves the cursor forward), recurse
// deeper than `maxDepth`, or keep more than `maxTracks` tracks and a bounded number of brands. A box's fixed
// part is read from the file in one read. A parser is built, read and dropped on one thread.
class Mpeg4Parser {
public:
    struct LoadMetadataError {
        int32_t code = noMovie;
        std::optional<uint64_t> bytesNeeded{}; // with code `needsMoreBytes`: the file offset where the movie box ends

        friend bool operator==(const LoadMetadataError&, const LoadMetadataError&) = default;
    };
    static constexpr int32_t noMovie = 0;        // not this kind of file, or no video track
    static constexpr int32_t needsMoreBytes = 1; // the movie box ends beyond the available bytes
    static constexpr int32_t readFailed = 2;     // the reader failed (a read past the end, an unreadable file)

    explicit Mpeg4Parser(const std::filesystem::path& path);
    // Reads a file held in memory; `name` stands for its path in log lines.
    Mpeg4Parser(std::span<const uint8_t> bytes, const std::filesystem::path& name);

    // Reads the boxes from the reader's cursor up to `limit` (the end of the data when absent) into
    // `movie`, descending into the containers. At cursor 0 the data must open with a file-type box.
    // May throw `DataSource::ReadError` for reads that its own checks do not cover.
    void parse(RawDataReader& reader, Mpeg4Movie& movie, std::optional<uint64_t> limit, uint64_t depth);

    // A box time (seconds since 1904-01-01) as seconds since 1970-01-01; no value before 1970.
    static std::optional<uint32_t> convertCFAbsoluteTime(uint32_t boxTime);
    // The rotation of a transformation matrix in quarter turns: 1 for 90 degrees, 2 for 180, 3 for 270,
    // 0 for any other angle.
    static int getOrientationFromMatrix(const uint8_t (&matrix)[36]);

    template <typename Key, size_t N>
    using NameTable = std::array<std::pair<Key, std::string_view>, N>;

    static constexpr NameTable<uint8_t, 17> avcProfileNames{{
        {44, "CAVLC 4:4:4 Intra"},
        {66, "Baseline"},
        {77, "Main"},
        {83, "Scalable Baseline"},
        {86, "Scalable High"},
        {88, "Extended"},
        {100, "High"},
        {110, "High 10"},
        {118, "Multiview High"},
        {122, "High 4:2:2"},
        {128, "Stereo High"},
        {134, "MFC High"},
        {135, "MFC Depth High"},
        {138, "Multiview Depth High"},
        {139, "Enhanced Multiview Depth High"},
        {144, "High 4:4:4"},
        {244, "High 4:4:4 Predictive"},
    }};
    static constexpr NameTable<uint8_t, 3> hevcProfileNames{{
        {1, "Main"},
        {2, "Main 10"},
        {3, "Main Still Picture"},
    }};
    static constexpr NameTable<uint8_t, 2> hevcTierNames{{
        {0, "Main"},
        {1, "High"},
    }};
    static constexpr NameTable<uint8_t, 13> hevcLevelNames{{
        {30, "1"},
        {60, "2"},
        {63, "2.1"},
        {90, "3"},
        {93, "3.1"},
        {120, "4"},
        {123, "4.1"},
        {150, "5"},
        {153, "5.1"},
        {156, "5.2"},
        {180, "6"},
        {183, "6.1"},
        {186, "6.2"},
    }};
    static constexpr NameTable<std::string_view, 6> proResProfiles{{
        {"ap4h", "4444"},
        {"ap4x", "4444 (XQ)"},
        {"apch", "422 (HQ)"},
        {"apcn", "422"},
        {"apco", "422 (Proxy)"},
        {"apcs", "422 (LT)"},
    }};

    // Containers nest five deep in real files; anything far deeper is crafted.
    static constexpr uint64_t maxDepth = 16;
    // Video and audio tracks kept in all; real files have a handful.
    static constexpr size_t maxTracks = 256;

    std::variant<LoadMetadataError, Mpeg4Movie> result{LoadMetadataError{}};

private:
    struct BoxHeader {
        uint64_t start = 0;
        uint64_t end = 0;
        std::string type{};
    };
    using BoxRule = bool (Mpeg4Parser::*)(RawDataReader&, Mpeg4Movie&, const BoxHeader&);
    static const std::array<std::pair<std::string_view, BoxRule>, 7> _boxRules;

    void _run(RawDataReader& reader);
    static bool _opensWithFileType(RawDataReader& reader);
    static std::optional<BoxHeader> _readBoxHeader(RawDataReader& reader);
    // False when the current level must end.
    bool _parseBox(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box, uint64_t depth);
    void _parseTrack(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box, uint64_t depth);
    // Sets the movie's rate from the current track's time-to-sample table when the track is a video track.
    void _takeFrameRate(Mpeg4Movie& movie, bool isVideo) const;

    // Box rules: false when the box failed.
    bool _parseFileType(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);
    bool _parseMovieHeader(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);
    bool _parseTrackHeader(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);
    bool _parseMediaHeader(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);
    bool _parseTimeToSample(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);
    bool _parseUserData(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);
    bool _parseSampleDescriptions(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box);

    // Sample entries (Mpeg4SampleEntries.cpp); the reader stands at the entry's body. False once the movie
    // holds `maxTracks` tracks.
    bool _parseSampleEntry(RawDataReader& reader, Mpeg4Movie& movie, const std::string& code);
    void _parseProResEntry(RawDataReader& reader, Mpeg4VideoTrack& track, const std::string& profile);
    void _parseVideoEntry(RawDataReader& reader, Mpeg4VideoTrack& track, const std::string& code);
    static void _parseSoundEntry(RawDataReader& reader, Mpeg4Movie& movie, const std::string& code);
    Mpeg4VideoTrack _newVideoTrack() const;
    static bool _hasRoomForTrack(const Mpeg4Movie& movie);

    static KavroMakerNote _readMakerNote(RawDataReader& reader);

    bool _fileTypeSeen = false;
    // The movie header read last, and the media and track headers of the track being read: a video track takes
    // the orientation and fallback size of its own track header, never of the track before it.
    std::optional<MovieHeaderBox> _movieHeader{};
    std::optional<MediaHeaderBox> _mediaHeader{};
    std::optional<TrackHeaderBox> _trackHeader{};
    // What the track being read has shown of its own tables; tables outside every track are ignored.
    struct TrackTables {
        std::optional<uint64_t> timeToSampleCount{}; // the sample-count sum of its first usable table
    };
    TrackTables _currentTrack{};
};

// The text of `key` in a name table, or no value.
template <typename Key, size_t N>
std::optional<std::string> lookupName(const Mpeg4Parser::NameTable<Key, N>& table, const Key& key) {
    for (const auto& [candidate, name] : table) {
        if (candidate == key) return std::string(name);
    }
    return std::nullopt;
}

} // namespace libkavro::mpeg4
