/*
 * Scans the start of a JPEG for marker segments and splices new Exif and XMP segments into a copy
 * that then replaces the file. The constructor's scan records offsets and lengths, and both the
 * readers and the rewrite work from that list. The readers fetch bytes through `source`, while the
 * rewrite copies from the stream of `file`. Since the offsets describe the file as it was when
 * scanned, a rewritten file needs a new object before its metadata is read or replaced again.
 */
#include "files/Jpeg.h"

#include "files/ReplacementFile.h"
#include "files/TiffIfd.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace libkavro {

namespace {
constexpr uint8_t markerSOF0 = 0xC0, markerSOI = 0xD8, markerEOI = 0xD9, markerSOS = 0xDA, markerAPP0 = 0xE0,
                  markerAPP1 = 0xE1, markerAPP2 = 0xE2;

// Whether the bytes at `at` begin with `prefix`; leaves the reader anywhere.
bool opensWith(RawDataReader& reader, uint64_t at, std::string_view prefix) {
    reader.goTo(at);
    return reader.hasBytesAvailable(prefix.size()) && reader.getString(prefix.size()) == prefix;
}
} // namespace

Jpeg::Jpeg(std::shared_ptr<ExifDataSource> source, std::shared_ptr<File> file)
    : source(std::move(source)), file(std::move(file)) {
    findSegments();
}

// Appends to `segments` without clearing it, so a second call would list the segments twice.
// Malformed or short data ends the scan, and what was found up to then stays in the list.
void Jpeg::findSegments() {
    const auto data = source->getBytes(0, scanLimit);
    RawDataReader scan(data, MSB_FIRST);
    if (!scan.hasBytesAvailable(2)) {
        LogStream::warn(DefaultLogTag) << "Jpeg: file is too small";
        return;
    }
    if (scan.getUint16() != 0xFF00 + markerSOI) {
        LogStream::warn(DefaultLogTag) << "Jpeg: invalid jpeg header";
        return;
    }
    bool exifSeen = false, xmpSeen = false, frameSeen = false;
    // A marker needs its two bytes and a length field before it is looked at. After a segment the scan
    // resumes at the segment's last byte, as it always has, and steps on byte by byte from there.
    for (uint64_t pos = 0;; ++pos) {
        // Stops as soon as Exif, XMP and the frame header are all known, so later segments are not
        // listed. A missing SOS or APP2 entry therefore does not mean that the file has none.
        if (exifSeen && xmpSeen && frameSeen) break;
        scan.goTo(pos);
        if (!scan.hasBytesAvailable(4)) break;
        if (scan.getUint8() != 0xFF) continue;
        const uint8_t marker = scan.getUint8();
        const uint16_t length = scan.getUint16();
        const auto position = static_cast<uint32_t>(pos);
        switch (marker) {
        case markerSOF0:
            // Checked before the entry is pushed, so a cut-off frame header leaves neither a SOF0
            // entry nor a size.
            if (!scan.hasBytesAvailable(10)) return;
            segments.push_back({SegmentType::SOF0, position, length});
            scan.skip(1); // sample precision
            // The frame header stores the height before the width.
            height = scan.getUint16();
            width = scan.getUint16();
            frameSeen = true;
            pos += length;
            break;
        case markerSOI:
        case markerEOI:
            // These markers have no length field: `length` here is just the two bytes that follow,
            // for instance 0xFFE0 when APP0 comes next. So it must not be used to advance `pos`.
            segments.push_back({marker == markerSOI ? SegmentType::SOI : SegmentType::EOI, position, length});
            break;
        case markerSOS:
            segments.push_back({SegmentType::SOS, position, length});
            pos += length;
            break;
        case markerAPP0:
            segments.push_back({SegmentType::APP0, position, 0});
            // With APP0 at 2 and length 16, `pos` becomes 18 and the loop's increment makes it 19,
            // the segment's last byte. The next marker is then met at 20.
            pos += length;
            break;
        case markerAPP1: {
            if (!scan.hasBytesAvailable(7)) return;
            // Without this check the data size `length - 2` below would wrap round to a huge
            // value.
            if (length < 2) {
                // The length counts its own two bytes; anything less is no segment at all.
                LogStream::warn(DefaultLogTag) << "Jpeg: invalid APP1 segment length " << length;
                return;
            }
            SegmentType type = SegmentType::APP1_OTHER;
            // The payload starts 4 bytes after the 0xFF: two marker bytes and two length bytes.
            // The offset is absolute because each `opensWith` call moves the reader.
            if (opensWith(scan, pos + 4, exifSegmentHeader)) {
                type = SegmentType::APP1_EXIF;
                exifSeen = true;
            } else if (opensWith(scan, pos + 4, xmpSegmentSignature)) {
                type = SegmentType::APP1_XMP;
                xmpSeen = true;
            }
            segments.push_back({type, position, length, pos + 4, size_t{length} - 2});
            pos += length;
            break;
        }
        case markerAPP2:
            segments.push_back({SegmentType::APP2, position, length});
            pos += length;
            break;
        default: break;
        }
    }
}

// The answer is an offset from the start of the file. An Exif APP1 at 2 has its data at 6, and its
// TIFF header at 12 after the six header bytes.
std::optional<size_t> Jpeg::getExifTiffStart() const {
    const auto exif = getSegment(SegmentType::APP1_EXIF);
    if (!exif || !exif->dataStart) return std::nullopt;
    return *exif->dataStart + exifSegmentHeader.size();
}

std::optional<std::string> Jpeg::getXmpXml() const {
    const auto xmp = getSegment(SegmentType::APP1_XMP);
    if (!xmp || !xmp->dataStart || !xmp->dataSize) return std::nullopt;
    // Read from the source again rather than kept from the scan: a segment that begins within the
    // scan limit may end beyond it.
    const auto bytes = source->getBytes(*xmp->dataStart, *xmp->dataSize);
    RawDataReader segment(bytes, MSB_FIRST);
    if (!segment.hasBytesAvailable(*xmp->dataSize)) {
        LogStream::warn(DefaultLogTag) << "could not read entire XMP segment";
        return std::nullopt;
    }
    const std::string packet = segment.getString(*xmp->dataSize);
    const std::string_view text(packet);
    // The search also skips the namespace signature, which is still at the front of the data. A
    // segment without an "<?xpacket" wrapper gives no answer.
    const auto begin = text.find("<?xpacket");
    const auto end = text.rfind('>');
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
    return std::string(text.substr(begin, end - begin + 1));
}

// The list is in file order, so the first match is the segment nearest the start of the file.
std::optional<Segment> Jpeg::getSegment(SegmentType type) const {
    const auto found =
        std::find_if(segments.begin(), segments.end(), [type](const auto& segment) { return segment.type == type; });
    if (found == segments.end()) return std::nullopt;
    return *found;
}

namespace {
// One new segment and the source range it replaces: copying resumes at `resumeAt`.
struct Replacement {
    uint64_t position;
    uint64_t resumeAt;
    std::function<void(ReplacementFile&)> write;
};

void writeSegment(ReplacementFile& out, std::string_view header, std::span<const uint8_t> payload) {
    // The length counts its own two bytes but not the marker: 100 bytes of TIFF data give 2 + 6 +
    // 100 = 108. The cast loses nothing because `replaceMetadata` has already refused anything
    // above `maxSegmentPayload`.
    const auto length = tiff_encode_short(static_cast<uint16_t>(2 + header.size() + payload.size()), MSB_FIRST);
    const uint8_t marker[] = {0xFF, markerAPP1, length[0], length[1]};
    out.write(marker);
    out.write({reinterpret_cast<const uint8_t*>(header.data()), header.size()});
    out.write(payload);
}
} // namespace

bool Jpeg::replaceMetadata(std::optional<std::vector<uint8_t>> tiff, std::optional<std::string> xmp,
                           std::optional<std::filesystem::path> tempDirectory, const StoreRoot& store) {
    // An object made without a `File` can still read through its source, but has nothing to
    // rewrite.
    if (!file) return false;
    if (tiff && tiff->size() + exifSegmentHeader.size() > maxSegmentPayload) {
        LogStream::error(DefaultLogTag) << "Jpeg: Exif data of " << tiff->size() << " bytes does not fit one segment";
        return false;
    }
    if (xmp && xmp->size() + xmpSegmentSignature.size() > maxSegmentPayload) {
        LogStream::error(DefaultLogTag) << "Jpeg: XMP packet of " << xmp->size() << " bytes does not fit one segment";
        return false;
    }
    const auto& path = file->path;
    // For photo.jpg this asks for photo.tmp beside it, or for photo.jpg inside `tempDirectory`.
    std::filesystem::path preferred = path;
    if (tempDirectory)
        preferred = *tempDirectory / path.filename();
    else
        preferred.replace_extension("tmp");
    // The user's photo behind a link at its name is the one rewritten; the link stays.
    ReplacementFile out(path, preferred, HeldFolder::Links::UsersToTheName, store);
    if (!out.isOpen()) {
        LogStream::error(DefaultLogTag) << "Jpeg: failed to open temp file (" << out.openError() << ")";
        return false;
    }

    std::vector<Replacement> replacements;
    // Gives the start of the old segment and the first byte after it: position 20 and length 1000
    // give {20, 1022}, the extra 2 being the marker. With no old segment, {2, 2} inserts right
    // after SOI and drops no source bytes.
    const auto placeOf = [this](SegmentType type) -> std::pair<uint64_t, uint64_t> {
        const auto old = getSegment(type);
        if (!old) return {2, 2};
        return {old->position, uint64_t{old->position} + old->length + 2};
    };
    // Exif is queued before XMP, and entries due at the same place are written in queue order, so
    // Exif comes first when both are inserted.
    if (tiff) {
        const auto [position, resumeAt] = placeOf(SegmentType::APP1_EXIF);
        replacements.push_back(
            {position, resumeAt, [&tiff](ReplacementFile& to) { writeSegment(to, exifSegmentHeader, *tiff); }});
    }
    if (xmp) {
        const auto [position, resumeAt] = placeOf(SegmentType::APP1_XMP);
        replacements.push_back(
            {position, resumeAt, [&xmp](ReplacementFile& to) {
                 writeSegment(to, xmpSegmentSignature, {reinterpret_cast<const uint8_t*>(xmp->data()), xmp->size()});
             }});
    }

    auto& in = file->stream;
    const uint64_t size = file->size();
    // Each round copies up to the nearest replacement, writes it and jumps over the old segment;
    // once none is left, the rest is copied in one go. With Exif at 2, length 100, and no XMP,
    // bytes 0 and 1 are copied, both new segments are written, and copying resumes at 104.
    for (uint64_t next = 0; next < size;) {
        // A stream still in a failed state would ignore the seek, so its flags are cleared first.
        in.clear();
        in.seekg(static_cast<std::streamoff>(next));
        const auto first = std::min_element(replacements.begin(), replacements.end(),
                                            [](const auto& a, const auto& b) { return a.position < b.position; });
        if (first == replacements.end()) {
            if (!out.copyFrom(in, size - next)) {
                LogStream::error(DefaultLogTag) << "Jpeg: replaceMetadata - failed to copy image data";
                return false;
            }
            break;
        }
        // A replacement may start before `next` when the range just skipped reached past it.
        // Taking the larger value keeps `position - next` from wrapping below zero.
        const uint64_t position = std::max(first->position, next);
        if (!out.copyFrom(in, position - next)) {
            LogStream::error(DefaultLogTag) << "Jpeg: failed to copy image data";
            return false;
        }
        uint64_t resumeAt = position;
        // Writes every replacement due by `position`, not just the nearest, and resumes after the
        // furthest old segment among them. A plain insertion never pulls `resumeAt` back.
        for (auto it = replacements.begin(); it != replacements.end();) {
            if (it->position > position) {
                ++it;
                continue;
            }
            it->write(out);
            resumeAt = std::max(resumeAt, it->resumeAt);
            it = replacements.erase(it);
        }
        next = resumeAt;
    }
    // Segments to insert at the very end (a source no longer than its SOI) still get written.
    for (auto& replacement : replacements) replacement.write(out);
    // From here on the shared stream is closed even when the answer is false.
    in.close();

    // The segment writers report nothing themselves, so their failures are caught here, before the
    // original is replaced.
    if (out.writeFailed()) {
        LogStream::error(DefaultLogTag) << "Jpeg: failed to write temp file " << out.path();
        return false;
    }
    if (const auto error = out.commit()) {
        if (tempDirectory)
            LogStream::error(DefaultLogTag)
                << "Jpeg: replaceMetadata - failed to write to " << path << " (" << error.message() << ")";
        else
            LogStream::error(DefaultLogTag)
                << "Jpeg: replaceMetadata - failed to move temporary file (" << error.message() << ")";
        return false;
    }
    LogStream::debug(DefaultLogTag) << "Jpeg: successfully replaced metadata in " << path;
    return true;
}

} // namespace libkavro
