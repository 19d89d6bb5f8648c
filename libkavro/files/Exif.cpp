/*
 * Reads the metadata of a JPEG or TIFF image into `result` and can copy a preview out to a file.
 * `load` takes the head of the source, tells the format by its first two bytes and finds the TIFF
 * block, from which `parseTiff` fills `ifds` through `loadIfd`. The later steps work on those
 * directories: one lists the embedded previews, one stores the raw tag values, and the last
 * derives ready values from the stored ones, so it must follow. All directories draw on one
 * budget, `valueBytesLeft`, and the recorded offsets and ranges keep a looping or overlapping file
 * from being read over and over.
 */
#include "files/Exif.h"

#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

namespace libkavro {

namespace {
void warn(const std::string& message) { LogStream::warn(DefaultLogTag) << message; }

constexpr TiffTag tagSubIfds = 330, tagMakerNote = 37500;
constexpr TiffTag tagMakerNoteString = 1042, tagMakerNoteNumber = 1052, tagCompression = 259;
constexpr uint32_t compressionOldJpeg = 6, compressionJpeg = 7;
// The length is given because the sixth byte is a NUL, at which a plain literal would end.
constexpr std::string_view makerNoteSignature{"KAVRO\0", 6};
constexpr uint8_t makerNoteVersion = 10;

// Where each tag's value goes in the result; with `fillOnly` a field that holds a value keeps it.
using StoreValue = void (*)(ExifResult&, const TiffIfdEntry&, bool fillOnly);
// One function is made per field, so fields of different types fit one table of plain function
// pointers.
template <auto field>
void store(ExifResult& result, const TiffIfdEntry& entry, bool fillOnly) {
    if (!fillOnly || !(result.*field)) entry.value(result.*field);
}
template <auto field>
void storeGps(ExifResult& result, const TiffIfdEntry& entry, bool fillOnly) {
    if (!fillOnly || !(result.gps.*field)) entry.value(result.gps.*field);
}

// The lookup goes by the tag alone, not by the kind of directory it stands in, and the first match
// wins: a tag may be listed here only once.
constexpr std::pair<TiffTag, StoreValue> tagFields[] = {
    {1, &storeGps<&ExifResult::GPS::latitudeRef>},
    {2, &storeGps<&ExifResult::GPS::latitude>},
    {3, &storeGps<&ExifResult::GPS::longitudeRef>},
    {4, &storeGps<&ExifResult::GPS::longitude>},
    {5, &storeGps<&ExifResult::GPS::altitudeRef>},
    {6, &storeGps<&ExifResult::GPS::altitude>},
    {7, &storeGps<&ExifResult::GPS::timeStamp>},
    {11, &storeGps<&ExifResult::GPS::dop>},
    {29, &storeGps<&ExifResult::GPS::dateStamp>},
    {258, &store<&ExifResult::bitsPerSample>},
    {270, &store<&ExifResult::imageDescription>},
    {271, &store<&ExifResult::make>},
    {272, &store<&ExifResult::model>},
    {274, &store<&ExifResult::orientation>},
    {305, &store<&ExifResult::software>},
    {306, &store<&ExifResult::dateTime>},
    {33432, &store<&ExifResult::rightsNotice>},
    {33434, &store<&ExifResult::exposureTime>},
    {33437, &store<&ExifResult::fNumber>},
    {34855, &store<&ExifResult::photographicSensitivity>},
    {34865, &store<&ExifResult::standardOutputSensitivity>},
    {34867, &store<&ExifResult::isoSpeed>},
    {36867, &store<&ExifResult::dateTimeOriginal>},
    {36881, &store<&ExifResult::offsetTimeOriginal>},
    {37378, &store<&ExifResult::apertureValue>},
    {37380, &store<&ExifResult::exposureBiasValue>},
    {40962, &store<&ExifResult::pixelXDimension>},
    {40963, &store<&ExifResult::pixelYDimension>},
    {42016, &store<&ExifResult::imageUniqueId>},
    {42035, &store<&ExifResult::lensMake>},
    {42036, &store<&ExifResult::lensModel>},
};

StoreValue storeFor(TiffTag tag) {
    for (const auto& [known, storeValue] : tagFields)
        if (known == tag) return storeValue;
    // No field wants this tag; `processIfdValues` passes over it.
    return nullptr;
}

// numerator / denominator as signed numbers; 0 for a denominator of 0.
double signedQuotient(const TiffRational& value) {
    // The parts are reread as signed 32-bit numbers: a numerator of 0xFFFFFFFF over 3 is -1/3,
    // about -0.33.
    const auto denominator = static_cast<int32_t>(value.denominator);
    return denominator == 0 ? 0.0 : static_cast<double>(static_cast<int32_t>(value.numerator)) / denominator;
}

// Cut to one decimal towards zero in whole numbers, so 28/10 gives exactly 2.8 and 568/100 5.6.
double tenthsOf(const TiffRational& value) {
    const auto denominator = static_cast<int32_t>(value.denominator);
    // Widened to 64 bits before the multiplication: 2,000,000,000 times 10 would not fit in 32.
    const int64_t tenths = denominator == 0 ? 0 : int64_t{static_cast<int32_t>(value.numerator)} * 10 / denominator;
    return static_cast<double>(tenths) / 10;
}

// FNumber as written, else ApertureValue, which is on the APEX scale: f = 2^(AV/2), so AV 5 is f/5.6.
// A zero denominator gives 0 either way; an aperture too large for a float gives nothing.
std::optional<double> composedFNumber(const ExifResult& result) {
    if (result.fNumber) return tenthsOf(*result.fNumber);
    if (!result.apertureValue) return std::nullopt;
    if (result.apertureValue->denominator == 0) return 0.0;
    const double fNumber = std::exp2(signedQuotient(*result.apertureValue) / 2);
    // An aperture value of 256/1 would be 2^128, just above the largest float. Put as a negation,
    // the test turns away infinity and NaN too.
    if (!(fNumber <= std::numeric_limits<float>::max())) return std::nullopt;
    return std::trunc(fNumber * 10) / 10;
}

std::optional<double> degrees(const std::vector<TiffRational>& parts) {
    // Degrees, minutes and seconds, all three required: 48/1, 30/1, 36/1 gives 48 + 0.5 + 0.01 =
    // 48.51. The result carries no hemisphere; `composeValues` adds the sign.
    if (parts.size() != 3) return std::nullopt;
    return signedQuotient(parts[0]) + signedQuotient(parts[1]) / 60 + signedQuotient(parts[2]) / 3600;
}
} // namespace

Exif::Exif(const std::string& path) {
    file = std::make_shared<File>(path);
    // The same object in two roles: `source` for reads by range, `file` for its stream, which
    // `extractEmbeddedJpg` needs.
    source = file;
    if (!*file) {
        warn("Exif: could not open file, does it exist?");
        return;
    }
    load();
}

// `file` stays empty here, so `load` reads the source directly and `extractEmbeddedJpg` answers
// false.
Exif::Exif(std::vector<uint8_t> bytes) : source(std::make_shared<RangeDataSource>(std::move(bytes))) { load(); }

// Answers 0 for JPEG, 1 for TIFF and 2 for anything else, fewer than two bytes included. Both TIFF
// marks repeat one byte, so they read the same in either byte order.
int Exif::getFileType() const {
    RawDataReader head(data, MSB_FIRST);
    if (!head.hasBytesAvailable(2)) return 2;
    const uint16_t start = head.getUint16();
    if (start == 0xFFD8) return 0;
    if (start == 0x4D4D || start == 0x4949) return 1; // "MM" or "II"
    return 2;
}

void Exif::load() {
    data = source->getBytes(0, headLength);
    // A file gets its head kept in front of it, as directories often lie there; bytes already in
    // memory need no such layer.
    reader = file ? std::make_shared<HeadCachedSource>(source, data) : source;
    if (data.size() <= 7) {
        warn("Exif: could not load file because it's too small");
        return;
    }
    switch (getFileType()) {
    case 0:
        // Set as soon as the format is known: a JPEG without Exif data counts as loaded too, with
        // `tiffStart` empty.
        loaded = true;
        jpeg = std::make_shared<Jpeg>(reader, file);
        tiffStart = jpeg->getExifTiffStart();
        break;
    case 1:
        loaded = true;
        tiffStart = 0;
        break;
    default: return;
    }
    // Comes first, as everything below reads `ifds`. An empty `tiffStart` makes it return at once,
    // and a JPEG's own XMP is still read.
    parseTiff();
    if (const auto* main = _mainIfd()) {
        if (const auto* entry = main->findEntry(tagXmp)) {
            if (auto text = entry->getString()) parseXmpXml(*text);
        }
    }
    if (jpeg) {
        if (auto text = jpeg->getXmpXml()) parseXmpXml(*text);
    }
    findEmbeddedImages();
    processIfdValues();
    composeValues();
}

// Null when no main directory was loaded. The pointer leads into `ifds` and is good only until the
// next directory is appended.
const TiffIfd* Exif::_mainIfd() const {
    const auto main =
        std::find_if(ifds.begin(), ifds.end(), [](const auto& ifd) { return ifd.type == TiffIfdType::MAIN_IMAGE; });
    return main == ifds.end() ? nullptr : &*main;
}

void Exif::parseTiff() {
    if (!tiffStart) return;
    // Looks only at the head read by `load`: a TIFF header that lies beyond it counts as missing.
    RawDataReader header(data, LSB_FIRST);
    header.goTo(*tiffStart);
    if (!header.hasBytesAvailable(10)) {
        warn("Exif: not enough data available in TIFF file");
        return;
    }
    const std::string signature = header.getString(4);
    if (signature == std::string_view("II\x2A\0", 4)) {
        byteOrder = LSB_FIRST;
    } else if (signature == std::string_view("MM\0\x2A", 4)) {
        byteOrder = MSB_FIRST;
    } else {
        warn("Exif: invalid TIFF header");
        return;
    }
    header.order = byteOrder;
    // Goes back over the last two signature bytes to read them as a number in the byte order just
    // chosen.
    header.skip(-2);
    if (header.getUint16() != 42) {
        warn("Exif: invalid TIFF version");
        return;
    }

    const size_t firstLoaded = ifds.size();
    uint32_t offset = header.getUint32();
    // An offset of 0 ends the chain. Each directory names the next, so a file could lead in
    // circles; the recorded offsets catch that, and the count bounds a long chain.
    for (unsigned i = 0; offset != 0; ++i) {
        if (_loadedIfdOffsets.contains(offset)) {
            warn(fmt::format("Exif: TIFF directory chain loops back to offset {}, stopped", offset));
            break;
        }
        if (i > 255) {
            warn("Exif: too many TIFF directories, stopped");
            break;
        }
        // The place in the chain decides the type: the first directory is the image, the second
        // its thumbnail, the rest further pages. `processIfdValues` ranks their values by it.
        const auto type = i == 0 ? TiffIfdType::MAIN_IMAGE : i == 1 ? TiffIfdType::THUMBNAIL : TiffIfdType::OTHER;
        if (!loadIfd(type, "IFD-" + std::to_string(i), offset)) {
            warn("Exif: failed to load TIFF IFD");
            // What was loaded so far stays in `ifds`, but the Exif, GPS and SubIFD pointers are
            // not followed.
            return;
        }
        offset = ifds.back().nextIfdOffset;
    }
    if (ifds.size() == firstLoaded) return;
    // Read before loading more: appending to `ifds` moves the main directory.
    const TiffIfd& main = ifds[firstLoaded];
    const auto pointer = [&main](TiffTag tag) -> std::optional<uint32_t> {
        const auto* entry = main.findEntry(tag);
        return entry ? entry->getLong() : std::nullopt;
    };
    const auto exifOffset = pointer(tagExifPointer);
    const auto gpsOffset = pointer(tagGpsPointer);
    const auto* subIfds = main.findEntry(tagSubIfds);
    const auto subOffsets = subIfds ? subIfds->getLongVector() : std::nullopt;

    // The answers of these loads are not looked at: a directory that cannot be loaded does not
    // keep the others out.
    if (exifOffset) loadIfd(TiffIfdType::EXIF, "IFD-Exif", *exifOffset);
    if (gpsOffset) loadIfd(TiffIfdType::GPS, "IFD-GPS", *gpsOffset);
    if (subOffsets) {
        // More offsets than directories may be loaded would only be tried in vain.
        const size_t tried = std::min(subOffsets->size(), maxDirectories);
        for (size_t j = 0; j < tried; ++j)
            loadIfd(TiffIfdType::SUB_IFD, "SubIFD-" + std::to_string(j), (*subOffsets)[j]);
    }
}

// Loads the directory at `offset`, counted from the TIFF header, and appends it to `ifds`. Every
// refusal comes before the directory is recorded or charged to the budget, so it leaves the state
// as it was.
bool Exif::loadIfd(TiffIfdType type, const std::string& name, size_t offset) {
    if (!tiffStart) return false;
    if (ifds.size() >= maxDirectories) {
        warn("Exif: too many TIFF directories, " + name + " not loaded");
        return false;
    }
    // Any pointer may name a directory already loaded (SubIFDs may name one 255 times); each is loaded once.
    if (_loadedIfdOffsets.contains(offset)) {
        warn(fmt::format("Exif: TIFF directory at offset {} is loaded already, {} not loaded", offset, name));
        return false;
    }
    // With the TIFF header at byte 12 of a JPEG, a directory at offset 8 is read from byte 20.
    const size_t at = *tiffStart + offset;
    // The entry count is read by itself first: it gives the directory's size, which the budget and
    // overlap checks need before the rest is fetched.
    const auto countBytes = reader->getBytes(at, 2);
    RawDataReader count(countBytes, byteOrder);
    if (!count.hasBytesAvailable(2)) return false;
    const uint16_t entryCount = count.getUint16();
    // Entries weigh on the budget as values do: directories may overlap, so a small file can name many large ones.
    if (entryCount * TiffIfd::entryFootprint > valueBytesLeft) {
        warn("Exif: TIFF directories exceed the size limit, " + name + " not loaded");
        return false;
    }
    // Directories that share bytes would let one file's entries count many times over.
    const size_t end = offset + TiffIfd::calculateIfdSize(entryCount);
    // Loaded ranges never overlap each other, so the two neighbours are enough. With 100 to 200
    // loaded, a directory at 150 meets the one before it, whose end 200 is past 150; one from 40
    // to 120 meets the one after it, which starts at 100. One starting at 200 is let in.
    const auto after = _loadedIfdRanges.lower_bound(offset);
    if ((after != _loadedIfdRanges.end() && after->first < end) ||
        (after != _loadedIfdRanges.begin() && std::prev(after)->second > offset)) {
        warn(fmt::format("Exif: TIFF directory at offset {} overlaps another, {} not loaded", offset, name));
        return false;
    }
    const auto bytes = reader->getBytes(at, TiffIfd::calculateIfdSize(entryCount));
    if (!RawDataReader(bytes, byteOrder).hasBytesAvailable(4)) return false;
    _loadedIfdOffsets.insert(offset);
    _loadedIfdRanges.emplace(offset, end);
    TiffIfd ifd(type, name, byteOrder, bytes);
    // The entries are charged first, so their values may take only what is then left.
    valueBytesLeft -= ifd.entries.size() * TiffIfd::entryFootprint;
    valueBytesLeft -= ifd.loadEntryData(reader, *tiffStart, valueBytesLeft);
    // May move every directory in `ifds`: pointers to directories or entries taken before this
    // call must not be used after it.
    ifds.push_back(std::move(ifd));
    return true;
}

bool Exif::loadIfdFromTag(TiffTag tag, const TiffIfdType& type, const std::string& name) {
    const auto* main = _mainIfd();
    if (!main) return false;
    const auto* entry = main->findEntry(tag);
    if (!entry) return false;
    // Copied out of the entry before `loadIfd` appends to `ifds`, after which `entry` may no
    // longer be valid.
    const auto offset = entry->getLong();
    return offset && loadIfd(type, name, *offset);
}

// Expects six signature bytes, a version and a byte order, then a directory from byte 8 on. Notes
// with another signature or version are passed over silently.
void Exif::parseKavroMakerNote(const TiffIfdEntry& entry) {
    RawDataReader note(entry.data, LSB_FIRST);
    if (!note.hasBytesAvailable(8) || note.getString(makerNoteSignature.size()) != makerNoteSignature) return;
    if (note.getUint8() != makerNoteVersion) return;
    // The note has its own byte order, which may differ from the file's: 0 is low byte first, 255
    // high byte first.
    const uint8_t orderByte = note.getUint8();
    ByteOrder order;
    if (orderByte == 0) {
        order = LSB_FIRST;
    } else if (orderByte == 255) {
        order = MSB_FIRST;
    } else {
        warn(fmt::format("Exif: ignoring Kavro MakerNote due to unknown byte order {}", orderByte));
        return;
    }
    // Kept out of `ifds`, which `processIfdValues` is walking during this call: appending there
    // would break its loop.
    TiffIfd ifd(TiffIfdType::OTHER, "kavro ifd", order, std::span(entry.data).subspan(note.cursor));
    // Offsets inside the note count from the file's TIFF header, not from the note, and its values
    // draw on the same budget as all others.
    if (tiffStart) valueBytesLeft -= ifd.loadEntryData(reader, *tiffStart, valueBytesLeft);
    for (const auto& makerEntry : ifd.entries) {
        if (makerEntry.tag == tagMakerNoteNumber)
            makerEntry.value(result.makerNoteNumber);
        else if (makerEntry.tag == tagMakerNoteString)
            makerEntry.value(result.makerNoteString);
    }
}

void Exif::processIfdValues() {
    // The image's own directories first; the thumbnail's and later pages' values only fill gaps, so a
    // reduced page's orientation or description never replaces the image's.
    const auto isSecondary = [](TiffIfdType type) {
        return type == TiffIfdType::THUMBNAIL || type == TiffIfdType::OTHER;
    };
    // The first pass overwrites, so a later Exif directory's value replaces the main one's; the
    // second only fills empty fields, so there the first value found stays.
    for (const bool secondary : {false, true}) {
        for (const auto& ifd : ifds) {
            // SubIFDs describe other versions of the image; they serve `findEmbeddedImages` only.
            if (ifd.type == TiffIfdType::SUB_IFD || isSecondary(ifd.type) != secondary) continue;
            for (const auto& entry : ifd.entries) {
                if (entry.tag == tagMakerNote) {
                    parseKavroMakerNote(entry);
                } else if (const auto storeValue = storeFor(entry.tag)) {
                    storeValue(result, entry, secondary);
                }
            }
        }
    }
    auto& exposureTime = result.exposureTime;
    // Brings the time to the form 1/n where it divides evenly: 10/1250 becomes 1/125, while 10/25
    // stays. The test for 0 must come before the remainder, which would otherwise divide by it.
    if (exposureTime && exposureTime->numerator != 0 && exposureTime->denominator % exposureTime->numerator == 0)
        exposureTime = TiffRational{1, exposureTime->denominator / exposureTime->numerator};
}

void Exif::findEmbeddedImages() {
    // Turns offsets within the TIFF block into places in the source: a block at 12 and a strip at
    // 500 give 512. `extractEmbeddedJpg` seeks to that number as it is.
    const size_t base = tiffStart.value_or(0);
    // The sizes and places may be SHORT or LONG, as TIFF allows.
    const auto number = [](const TiffIfd& ifd, TiffTag tag) -> std::optional<uint32_t> {
        const auto* entry = ifd.findEntry(tag);
        return entry ? entry->getLong() : std::nullopt;
    };
    for (const auto& ifd : ifds) {
        const auto width = number(ifd, 256), height = number(ifd, 257);
        if (!width || !height) continue;
        const auto stripOffset = number(ifd, 273), stripLength = number(ifd, 279), subfileType = number(ifd, 254);
        if (stripOffset && stripLength && subfileType) {
            // Type 0 is the full image, not a reduced one. The whole directory is skipped, its
            // JPEG offset and length below included.
            if (*subfileType == 0) continue;
            // Only JPEG strips (new- or old-style compression) are previews: a raw file's reduced image
            // is often uncompressed RGB.
            const auto compression = number(ifd, tagCompression);
            // A missing compression tag equals neither value, so such strips are not listed.
            if (compression == compressionJpeg || compression == compressionOldJpeg)
                result.embeddedJpgs.push_back({base + *stripOffset, *stripLength, *width, *height});
        }
        // The other way a directory names a JPEG, by offset and length instead of strips; one that
        // uses both adds two previews.
        const auto jpegOffset = number(ifd, 513), jpegLength = number(ifd, 514);
        if (jpegOffset && jpegLength) result.embeddedJpgs.push_back({base + *jpegOffset, *jpegLength, *width, *height});
    }
    // Callers take the last one as the largest. Among equal lengths the order of the directories
    // is kept.
    std::stable_sort(result.embeddedJpgs.begin(), result.embeddedJpgs.end(),
                     [](const auto& a, const auto& b) { return a.length < b.length; });
}

void Exif::composeValues() {
    auto& composed = result.composed;
    // The first sensitivity present wins, in this order; with none of the three, `iso` stays
    // empty.
    composed.iso = result.standardOutputSensitivity ? result.standardOutputSensitivity
                   : result.isoSpeed                ? result.isoSpeed
                                                    : result.photographicSensitivity;

    const auto& original = result.dateTimeOriginal;
    const auto& offset = result.offsetTimeOriginal;
    // Only the exact lengths are taken, as the parts are cut out by position: "YYYY:MM:DD
    // HH:MM:SS" with "+02:00" becomes "YYYY-MM-DDTHH:MM:SS+02:00". Without an offset the composed
    // time stays unset.
    if (original && offset && original->size() == 19 && offset->size() == 6) {
        const auto& t = *original;
        composed.dateTimeOriginal = t.substr(0, 4) + "-" + t.substr(5, 2) + "-" + t.substr(8, 2) + "T" +
                                    t.substr(11, 2) + ":" + t.substr(14, 2) + ":" + t.substr(17, 2) + *offset;
    }

    if (const auto fNumber = composedFNumber(result)) composed.fNumber = fNumber;

    if (result.exposureBiasValue) composed.exposureBias = signedQuotient(*result.exposureBiasValue);

    const auto& gps = result.gps;
    // Cameras without a fix write the GPS block all zero: with neither reference named, its zero
    // coordinates are no position.
    const bool referenced =
        gps.latitudeRef && gps.longitudeRef && !(gps.latitudeRef->empty() && gps.longitudeRef->empty());
    if (referenced && gps.latitude && gps.longitude) {
        const auto latitude = degrees(*gps.latitude), longitude = degrees(*gps.longitude);
        if (latitude && longitude) {
            ExifResult::Composed::GeoLocation location;
            // The coordinates are stored without a sign: 33/1, 51/1, 0/1 with "S" gives -33.85.
            // Any reference but "S", or "W" for the longitude, leaves the value positive.
            location.latitude = *gps.latitudeRef == "S" ? -*latitude : *latitude;
            location.longitude = *gps.longitudeRef == "W" ? -*longitude : *longitude;
            // The time is optional; a position without it is still kept. Eight characters are the
            // least that positions 4 and 7, overwritten below, require.
            if (gps.dateStamp && gps.dateStamp->size() >= 8 && gps.timeStamp && gps.timeStamp->size() == 3) {
                // Drops fractions, so 305/10 seconds count as 30; a zero denominator gives 0.
                const auto whole = [](const TiffRational& part) -> int64_t {
                    return part.denominator == 0 ? 0 : part.numerator / part.denominator;
                };
                std::string date = *gps.dateStamp;
                date[4] = '-';
                date[7] = '-';
                const auto& time = *gps.timeStamp;
                // GPS time is UTC, hence the "Z": 9/1, 5/1, 305/10 gives "T09:05:30Z" after the
                // date.
                location.timestamp =
                    fmt::format("{}T{:02d}:{:02d}:{:02d}Z", date, whole(time[0]), whole(time[1]), whole(time[2]));
            }
            composed.location = location;
        }
    }
}

bool Exif::extractEmbeddedJpg(const ExifResult::EmbeddedJpg& preview, const std::string& outputPath) {
    if (!file) return false;
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    auto& in = file->stream;
    // An earlier read may have left the stream in a failed state, in which the seek would do
    // nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(preview.offset));
    char buffer[64 * 1024];
    for (uint64_t left = preview.length; left > 0;) {
        // A preview of 150,000 bytes goes in steps of 65,536, 65,536 and 18,928, so memory use
        // does not grow with its length.
        const auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, sizeof buffer));
        in.read(buffer, want);
        out.write(buffer, in.gcount());
        // A short read means the preview reaches past the end of the file. What was already
        // written stays in the output, so on false the caller has to deal with it.
        if (in.gcount() != want || !out) {
            // Leaves the shared stream usable for later reads.
            in.clear();
            return false;
        }
        left -= static_cast<uint64_t>(want);
    }
    // The last buffered bytes are written only here, so the answer is taken after the close.
    out.close();
    return static_cast<bool>(out);
}

} // namespace libkavro
