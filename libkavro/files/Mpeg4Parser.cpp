/*
 * Reads an MP4 or QuickTime file as a tree of boxes and gathers what it finds in one Mpeg4Movie.
 * Each constructor makes a big-endian reader and calls _run, which keeps the movie as the result
 * only when a video track was found. parse walks the boxes of one level; _parseBox goes down into
 * a container by calling parse again, or hands the box to its rule in _boxRules. The rules share
 * the movie header and the current track's tables, so the file type must come first, and the movie
 * header must precede a track for that track to yield a frame rate.
 */
#include "files/Mpeg4Parser.h"

#include "files/Mpeg4Prefetch.h"
#include "files/TiffIfd.h"
#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <utility>

namespace libkavro::mpeg4 {

namespace {

void error(const std::string& message) { LogStream::error(DefaultLogTag) << message; }

// Box times count from 1904-01-01, Unix times from 1970-01-01.
constexpr uint32_t secondsFrom1904To1970 = 2'082'844'800;

// Boxes walked as plain lists of child boxes. udta and stsd are not among them because rules of
// their own read their contents.
constexpr std::string_view containerTypes[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl"};

bool isContainer(std::string_view type) {
    for (const auto container : containerTypes) {
        if (container == type) return true;
    }
    return false;
}

// A full box opens with a version byte and three flag bytes; only version 0 is read. Reads that preamble from
// `fields` and checks that `bodySize` more bytes follow it: the flags, or no value after one log line.
constexpr uint64_t fullBoxPreambleSize = 4;

// The version is checked before the length, so a box of another version is reported as such and
// not as too short. The reader must stand on the version byte; on success it stands on the first
// byte of the body.
std::optional<uint32_t> readFullBoxPreamble(RawDataReader& fields, std::string_view boxName, uint64_t bodySize) {
    const auto tooShort = [boxName] {
        warn(fmt::format("not enough bytes to parse {}", boxName));
        return std::nullopt;
    };
    if (!fields.hasBytesAvailable(1)) return tooShort();
    if (const uint8_t version = fields.getUint8(); version != 0) {
        error(fmt::format("unknown {} version {}", boxName, version));
        return std::nullopt;
    }
    // The version byte is already consumed, hence the minus 1: a movie header with a 96-byte body
    // needs 99 more bytes here.
    if (!fields.hasBytesAvailable(fullBoxPreambleSize - 1 + bodySize)) return tooShort();
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation. Flag bytes 01 00 03 give 0x010003.
    const uint32_t high = fields.getUint8();
    return high << 16 | fields.getUint16();
}

// The values of the camera's maker-note directory are small; this bounds what a crafted one can load.
constexpr uint64_t makerNoteValueBudget = 1 << 20;
// Real files name a handful of brands; this bounds what a crafted file-type box can make the reader keep.
constexpr size_t maxCompatibleBrands = 256;

} // namespace

// A rule starts with the reader just past the box header and may stop anywhere, since parse moves
// on to the box's end itself. Returning false ends the walk of the level the box is in. The rules
// apply at whatever depth the type turns up.
const std::array<std::pair<std::string_view, Mpeg4Parser::BoxRule>, 7> Mpeg4Parser::_boxRules{{
    {"ftyp", &Mpeg4Parser::_parseFileType},
    {"tkhd", &Mpeg4Parser::_parseTrackHeader},
    {"mvhd", &Mpeg4Parser::_parseMovieHeader},
    {"mdhd", &Mpeg4Parser::_parseMediaHeader},
    {"stts", &Mpeg4Parser::_parseTimeToSample},
    {"udta", &Mpeg4Parser::_parseUserData},
    {"stsd", &Mpeg4Parser::_parseSampleDescriptions},
}};

Mpeg4Parser::Mpeg4Parser(const std::filesystem::path& path) {
    try {
        // The reader is built inside the try block, so a file that cannot be opened also ends as a
        // readFailed result when that throws a std::exception.
        RawDataReader reader(path, MSB_FIRST);
        _run(reader);
    } catch (const std::exception& e) {
        LogStream::error(DefaultLogTag) << "Mpeg4Parser: error occurred while reading " << path << " - " << e.what();
        result = LoadMetadataError{readFailed, std::nullopt};
    }
}

// Does the same for bytes already in memory; the name serves only the log line.
Mpeg4Parser::Mpeg4Parser(std::span<const uint8_t> bytes, const std::filesystem::path& name) {
    RawDataReader reader(bytes, MSB_FIRST);
    try {
        _run(reader);
    } catch (const std::exception& e) {
        LogStream::error(DefaultLogTag) << "Mpeg4Parser: error occurred while reading " << name << " - " << e.what();
        result = LoadMetadataError{readFailed, std::nullopt};
    }
}

void Mpeg4Parser::_run(RawDataReader& reader) {
    Mpeg4Movie movie;
    parse(reader, movie, std::nullopt, 0);
    // Without a video track the result stays as it was, which keeps a needsMoreBytes error set
    // during the walk. An exception skips this line, so a half-read movie is dropped.
    if (!movie.videoTracks.empty()) result = std::move(movie);
}

// Walks sibling boxes from the cursor up to the limit, or to the end of the data when there is
// none. It returns nothing: a level that breaks off keeps what it has already stored in the movie,
// and the level above goes on after the container.
void Mpeg4Parser::parse(RawDataReader& reader, Mpeg4Movie& movie, std::optional<uint64_t> limit, uint64_t depth) {
    if (!reader.hasBytesAvailable(8)) {
        warn("Mpeg4Parser: not enough bytes to check MPEG-4 header");
        return;
    }
    // The recursion follows the file's own nesting, so this bound keeps the stack from growing
    // with it.
    if (depth > maxDepth) {
        error(fmt::format("Mpeg4Parser: atoms nested deeper than {} levels at offset {}", maxDepth, reader.cursor));
        return;
    }
    // Holds only for the outermost call from the start of the data, since nested calls begin after
    // a box header. The cursor then goes back to 0 so that the file-type box is walked like the
    // others and its rule stores the brands.
    if (reader.cursor == 0) {
        if (!_opensWithFileType(reader)) return;
        reader.goTo(0);
    }
    const uint64_t end = limit.value_or(reader.totalBytes());
    while (reader.cursor < end) {
        const auto box = _readBoxHeader(reader);
        if (!box) return;
        // A box that reaches past its level ends the walk there. Only for moov is the wanted size
        // reported: with 1000 bytes at hand and a 500-byte moov at offset 900, the error asks for
        // 1400.
        if (box->end > end) {
            if (box->type == "moov") {
                warn(fmt::format("Mpeg4Parser: the MOOV container needs at least {} bytes but we only have {}",
                                 box->end, end));
                result = LoadMetadataError{needsMoreBytes, box->end};
            }
            return;
        }
        if (!_parseBox(reader, movie, *box, depth)) return;
        reader.goTo(box->end);
    }
}

// Any file-type box of a valid size opens the file: devices and muxers write it 20, 24, 28 or 32 bytes long.
bool Mpeg4Parser::_opensWithFileType(RawDataReader& reader) {
    const uint32_t size = reader.getUint32();
    // 16 bytes are the 8-byte header, the major brand and the minor version. The size field must
    // hold the real size: 0 and 1, the special forms _readBoxHeader knows, do not pass here.
    return size >= 16 && reader.getString(4) == "ftyp";
}

// Leaves the reader on the first byte of the box's content. The end is counted from the box's
// first byte, header included: a box at offset 100 with size 24 ends at 124.
std::optional<Mpeg4Parser::BoxHeader> Mpeg4Parser::_readBoxHeader(RawDataReader& reader) {
    if (!reader.hasBytesAvailable(8)) {
        warn("Mpeg4Parser: not enough bytes to read atom header");
        return std::nullopt;
    }
    BoxHeader box{.start = reader.cursor};
    Prefetched header(reader, 8);
    const uint32_t size32 = header.fields().getUint32();
    box.type = header.fields().getString(4);
    if (size32 == 0) return std::nullopt; // "up to the end of the file": nothing more to read at this level
    uint64_t size = size32;
    uint64_t headerSize = 8;
    // Size 1 means that the real size follows the type as a 64-bit number, which makes the header
    // 16 bytes long.
    if (size32 == 1) {
        if (!reader.hasBytesAvailable(8)) {
            warn("Mpeg4Parser: not enough bytes to get extended atom size");
            return std::nullopt;
        }
        size = Prefetched(reader, 8).fields().getUint64();
        headerSize = 16;
    }
    // A box must hold its own header and end inside 64 bits, or the walk would stand still or run backwards.
    if (size < headerSize || size > std::numeric_limits<uint64_t>::max() - box.start) {
        error(fmt::format("Mpeg4Parser: invalid size {} of atom {} at offset {}", size, box.type, box.start));
        return std::nullopt;
    }
    box.end = box.start + size;
    return box;
}

bool Mpeg4Parser::_parseBox(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box, uint64_t depth) {
    if (box.type != "ftyp" && !_fileTypeSeen) {
        warn("Mpeg4Parser: attempting to parse an atom before ftyp");
        return false;
    }
    // Must come before the container test, which would also match trak but would walk it without
    // giving the track its own state.
    if (box.type == "trak") {
        _parseTrack(reader, movie, box, depth);
        return true;
    }
    if (isContainer(box.type)) {
        parse(reader, movie, box.end, depth + 1);
        return true;
    }
    for (const auto& [type, rule] : _boxRules) {
        if (type != box.type) continue;
        if ((this->*rule)(reader, movie, box)) return true;
        warn(fmt::format("Mpeg4Parser: failed to parse {}.. parsing failed", box.type));
        return false;
    }
    // A type without a rule is no failure; parse skips it by going to its end.
    return true;
}

// A track's headers and tables belong to it alone: the rate of a file whose audio track comes first is the
// video track's, and a track without a header of its own does not take the orientation of the one before.
void Mpeg4Parser::_parseTrack(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box, uint64_t depth) {
    // The enclosing track's tables are put aside and restored at the end, so a trak nested in
    // another cannot change them.
    const TrackTables outer = std::exchange(_currentTrack, TrackTables{});
    _trackHeader.reset();
    _mediaHeader.reset();
    const size_t videoTracksBefore = movie.videoTracks.size();
    parse(reader, movie, box.end, depth + 1);
    // The track counts as video when walking it added to videoTracks. This has to wait until the
    // whole track is read, because the sample descriptions and the time-to-sample table may come
    // in either order.
    _takeFrameRate(movie, movie.videoTracks.size() > videoTracksBefore);
    _currentTrack = outer;
}

// The first video track's time-to-sample table decides the rate; later ones do not change it.
void Mpeg4Parser::_takeFrameRate(Mpeg4Movie& movie, bool isVideo) const {
    // A movie without a time scale or a duration has no rate to give.
    if (!isVideo || !_currentTrack.timeToSampleCount || movie.framesPerSecond || !_movieHeader ||
        _movieHeader->timeScale == 0 || _movieHeader->duration == 0) {
        return;
    }
    // The time scale is in units per second: a duration of 6000 at scale 600 is 10 seconds, and
    // 300 samples then give 30 frames per second. The cast keeps the division from dropping
    // fractions.
    const double seconds = static_cast<double>(_movieHeader->duration) / _movieHeader->timeScale;
    movie.framesPerSecond = static_cast<double>(*_currentTrack.timeToSampleCount) / seconds;
}

bool Mpeg4Parser::_parseFileType(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box) {
    _fileTypeSeen = true;
    if (!reader.hasBytesAvailable(16)) {
        warn("not enough bytes to parse FileTypeBox");
        return false;
    }
    const uint64_t contentSize = box.end > reader.cursor ? box.end - reader.cursor : 0;
    // The major brand and minor version take 8 bytes and each compatible brand 4, so a 32-byte box
    // has 24 bytes of content and 4 brands. A remainder under 4 bytes is ignored.
    const uint64_t brandCount = contentSize > 8 ? (contentSize - 8) / 4 : 0;
    if (brandCount > maxCompatibleBrands) {
        warn(fmt::format("Mpeg4Parser: more than {} compatible brands.. the rest is ignored", maxCompatibleBrands));
    }
    // Exactly the brands to be kept are fetched, so the loop below stops at the cap or at the
    // box's last whole brand.
    Prefetched content(reader, 8 + 4 * std::min<uint64_t>(brandCount, maxCompatibleBrands));
    RawDataReader& fields = content.fields();
    FileTypeBox fileType;
    fields.getTrimmed(fileType.majorBrand, 4);
    fileType.minorVersion = fields.getInt32();
    while (fields.hasBytesAvailable(4)) fields.getTrimmed(fileType.compatibleBrands.emplace_back(), 4);
    movie.majorBrand = std::move(fileType.majorBrand);
    movie.compatibleBrands = std::move(fileType.compatibleBrands);
    return true;
}

bool Mpeg4Parser::_parseMovieHeader(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader&) {
    // The sum of the reads and skips below: 16 + 4 + 2 + 10 + 36 + 24 + 4. It must change with
    // them.
    constexpr uint64_t bodySize = 96;
    Prefetched box(reader, fullBoxPreambleSize + bodySize);
    RawDataReader& fields = box.fields();
    const auto flags = readFullBoxPreamble(fields, "MovieHeaderBox", bodySize);
    if (!flags) return false;
    MovieHeaderBox header;
    header.flags = *flags;
    header.creationTime = fields.getUint32();
    header.modificationTime = fields.getUint32();
    header.timeScale = fields.getUint32();
    header.duration = fields.getUint32();
    header.rate = fields.getFixedPoint16_16();
    header.volume = fields.getFixedPoint8_8();
    fields.skip(10);
    fields.copyTo(header.matrix, sizeof header.matrix);
    fields.skip(24);
    header.nextTrackId = fields.getUint32();
    // Stored even when the time scale is 0, which is why _takeFrameRate tests the scale again
    // before dividing.
    _movieHeader = header;
    if (header.timeScale == 0) {
        warn("Mpeg4Parser: movie time scale is 0.. duration will not be available");
    } else {
        movie.durationSeconds = static_cast<double>(header.duration) / header.timeScale;
    }
    return true;
}

bool Mpeg4Parser::_parseTrackHeader(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader&) {
    _trackHeader.reset(); // a failed track header is forgotten
    constexpr uint64_t bodySize = 80;
    Prefetched box(reader, fullBoxPreambleSize + bodySize);
    RawDataReader& fields = box.fields();
    const auto flags = readFullBoxPreamble(fields, "TrackHeaderBox", bodySize);
    if (!flags) return false;
    TrackHeaderBox header;
    header.flags = *flags;
    header.creationTime = fields.getUint32();
    header.modificationTime = fields.getUint32();
    header.trackId = fields.getUint32();
    fields.skip(4);
    header.duration = fields.getUint32();
    fields.skip(8);
    header.layer = fields.getInt16();
    header.alternateGroup = fields.getInt16();
    header.volume = fields.getFixedPoint8_8();
    fields.skip(2);
    fields.copyTo(header.matrix, sizeof header.matrix);
    header.width = fields.getFixedPoint16_16();
    header.height = fields.getFixedPoint16_16();
    _trackHeader = header;
    // Each track header overwrites the time, so the last one read decides. One with a time before
    // 1970, such as 0, leaves the movie without a creation time.
    movie.creationTime = convertCFAbsoluteTime(header.creationTime);
    return true;
}

bool Mpeg4Parser::_parseMediaHeader(RawDataReader& reader, Mpeg4Movie&, const BoxHeader&) {
    constexpr uint64_t bodySize = 20;
    Prefetched box(reader, fullBoxPreambleSize + bodySize);
    RawDataReader& fields = box.fields();
    const auto flags = readFullBoxPreamble(fields, "MediaHeaderBox", bodySize);
    if (!flags) return false;
    MediaHeaderBox header;
    header.flags = *flags;
    header.creationTime = fields.getUint32();
    header.modificationTime = fields.getUint32();
    header.timeScale = fields.getUint32();
    header.duration = fields.getUint32();
    header.language = fields.getUint16();
    header.quality = fields.getUint16();
    _mediaHeader = header;
    return true;
}

// Adds up the sample counts of all entries; entries of 299 and 1 samples give 300. The deltas are
// summed only to tell whether there are any. The 64-bit sums cannot overflow, as both the number
// of entries and each value fit 32 bits.
bool Mpeg4Parser::_parseTimeToSample(RawDataReader& reader, Mpeg4Movie&, const BoxHeader& box) {
    constexpr uint64_t bodySize = 4; // the entry count
    Prefetched head(reader, fullBoxPreambleSize + bodySize);
    RawDataReader& fields = head.fields();
    if (!readFullBoxPreamble(fields, "DecodingTimeToSampleBoxSummary", bodySize)) return false;
    const uint32_t entryCount = fields.getUint32();
    uint64_t sampleCount = 0;
    uint64_t sampleDelta = 0;
    // The entries are read in chunks, so a long table costs neither one read per entry nor its whole size in memory.
    constexpr uint32_t entriesPerRead = 512;
    for (uint32_t done = 0; done < entryCount;) {
        const uint64_t inBox = reader.cursor < box.end ? (box.end - reader.cursor) / 8 : 0;
        // A batch is limited by the entries left, the chunk size and the whole 8-byte entries
        // still in the box: 1300 entries are read as 512, 512 and 276. A batch of 0 means the box
        // ends before its stated count, and no sample count is kept.
        const uint64_t batch = std::min<uint64_t>({entryCount - done, entriesPerRead, inBox});
        if (batch == 0) {
            warn("warn: not enough bytes for STTS parsing.. fps will not be available");
            return false;
        }
        Prefetched entries(reader, 8 * batch);
        for (uint64_t i = 0; i < batch; ++i) {
            sampleCount += entries.fields().getUint32();
            sampleDelta += entries.fields().getUint32();
        }
        done += static_cast<uint32_t>(batch);
    }
    // The first usable table of a track stands; a further one in the same track changes nothing.
    if (sampleCount != 0 && sampleDelta != 0 && !_currentTrack.timeToSampleCount) {
        _currentTrack.timeToSampleCount = sampleCount;
    }
    return true;
}

bool Mpeg4Parser::_parseUserData(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader&) {
    // The user-data box read last decides the note, and one without a note clears an earlier one.
    // Only the first child is looked at, and its absence is no failure.
    movie.makerNote.reset();
    if (!reader.hasBytesAvailable(60)) return true;
    const uint64_t childStart = reader.cursor;
    Prefetched child(reader, 8);
    const uint32_t childSize = child.fields().getUint32();
    const std::string childType = child.fields().getString(4);
    // _readMakerNote has to start on the child's first byte, because it takes that position as the
    // base of the directory's offsets and skips the 8-byte header itself.
    reader.goTo(childStart);
    if (childSize > 59 && childType == "KAVR") movie.makerNote = _readMakerNote(reader);
    return true;
}

// The maker-note box is little-endian: four texts, four numbers, then a TIFF directory whose value
// offsets count from the box's first byte.
KavroMakerNote Mpeg4Parser::_readMakerNote(RawDataReader& reader) {
    const uint64_t base = reader.cursor;
    const ByteOrder outerOrder = reader.order;
    reader.order = LSB_FIRST;
    // The walk reads big-endian box headers after this, so the order must be put back on every way
    // out, including an exception.
    zun::ScopeGuard restoreOrder([&reader, outerOrder] { reader.order = outerOrder; });

    // Box header, make, model, two short texts, four 16-bit numbers, the entry count and 4 skipped
    // bytes: 94 in all. The directory entries follow directly.
    constexpr uint64_t headSize = 8 + 22 + 30 + 10 + 10 + 8 + 2 + 4;
    Prefetched head(reader, headSize);
    RawDataReader& fields = head.fields();
    KavroMakerNote note;
    fields.skip(8);
    fields.getTrimmed(note.make, 22);
    fields.getTrimmed(note.model, 30);
    fields.getTrimmed(note.text3, 10);
    fields.getTrimmed(note.text4, 10);
    for (uint16_t& number : note.numbers) number = fields.getUint16();
    const uint16_t entryCount = fields.getUint16();
    fields.skip(4);

    // The directory as the TIFF parser expects it: the count, then the entries.
    std::vector<uint8_t> directory(2 + 12 * size_t{entryCount});
    // Low byte first, to match the LSB_FIRST given to TiffIfd: a count of 0x0102 becomes 02 01. A
    // 16-bit count keeps the buffer below 800 kB.
    directory[0] = static_cast<uint8_t>(entryCount);
    directory[1] = static_cast<uint8_t>(entryCount >> 8);
    reader.copyTo(directory.data() + 2, directory.size() - 2);
    TiffIfd ifd(TiffIfdType::OTHER, "KavroMakerNote_Video", LSB_FIRST, directory);
    ifd.loadEntryData(*reader.source, base, makerNoteValueBudget);
    if (const TiffIfdEntry* entry = ifd.findEntry(1042)) note.text1042 = entry->getString();
    note.number1055 = ifd.getLong(1055);
    return note;
}

bool Mpeg4Parser::_parseSampleDescriptions(RawDataReader& reader, Mpeg4Movie& movie, const BoxHeader& box) {
    reader.skip(8); // version, flags and the entry count
    // The box's end bounds the walk, not the entry count skipped above.
    while (reader.cursor < box.end) {
        const uint64_t entryStart = reader.cursor;
        Prefetched header(reader, 16);
        const uint32_t size = header.fields().getUint32();
        const std::string code = header.fields().getString(4);
        header.fields().skip(8); // reserved bytes and the data-reference index
        // An entry must hold its own 16-byte header, or the walk would stand still.
        if (size < 16) {
            error(fmt::format("Mpeg4Parser: invalid size {} of sample description {} at offset {}", size, code,
                              entryStart));
            return false;
        }
        // False from _parseSampleEntry ends the list without failing the box, so the boxes after
        // it are still read.
        if (!_parseSampleEntry(reader, movie, code)) break;
        // Moves by the entry's stated size, however much of it was read: an entry at 200 with size
        // 150 leads to 350.
        reader.goTo(entryStart + size);
    }
    return true;
}

// The two epochs lie 24,107 days apart, 66 years with 17 leap days. 2,082,844,860 gives 60; a
// smaller value than the offset has no unsigned Unix time and would wrap, so it gives none.
std::optional<uint32_t> Mpeg4Parser::convertCFAbsoluteTime(uint32_t boxTime) {
    if (boxTime < secondsFrom1904To1970) return std::nullopt;
    return boxTime - secondsFrom1904To1970;
}

// Takes the angle from the matrix's first two numbers, a and b: (0, 1) is 90 degrees and gives 1,
// (-1, 0) gives 2, and (0, -1) is -90, turned into 270, and gives 3. Other angles, and a matrix of
// zeros, count as not rotated.
int Mpeg4Parser::getOrientationFromMatrix(const uint8_t (&matrix)[36]) {
    const double a = get_fixed_point_16_16(matrix, MSB_FIRST);
    const double b = get_fixed_point_16_16(matrix + 4, MSB_FIRST);
    int degrees = static_cast<int>(std::atan2(b, a) * 180 / std::numbers::pi);
    if (degrees < 0) degrees += 360;
    switch (degrees) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
    }
}

} // namespace libkavro::mpeg4
