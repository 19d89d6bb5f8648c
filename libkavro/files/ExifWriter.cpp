#include "files/Exif.h"

#include "disk/HeldFolder.h"
#include "foundation/FileDescriptor.h"
#include "foundation/Logging.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace libkavro {

namespace {
constexpr TiffTag tagPixelX = 40962, tagPixelY = 40963;

// Entries that point at data the new block does not carry (image data, sub-directories, the maker
// note, interoperability) or that describe the main image of another container.
constexpr TiffTag mainTagsDropped[] = {330, 273, 279, 278, 258, 700, 50706, 256, 257, 259, 262, 277, 40965, 4097};
constexpr TiffTag exifTagsDropped[] = {37500, 40965};

constexpr std::string_view ratingName{"xmp:Rating"};

bool isWrittenType(TiffIfdType type) {
    return type == TiffIfdType::MAIN_IMAGE || type == TiffIfdType::EXIF || type == TiffIfdType::GPS;
}

// 8 (the header) plus the sizes of the directories before the first of `type`.
std::optional<uint32_t> directoryOffset(const std::vector<TiffIfd>& ifds, TiffIfdType type) {
    uint32_t offset = 8;
    for (const auto& ifd : ifds) {
        if (ifd.type == type) return offset;
        offset += ifd.getSize();
    }
    return std::nullopt;
}
} // namespace

bool Exif::replaceMetadata(const Exif& other) {
    if (!jpeg) {
        LogStream::error(DefaultLogTag) << "Exif: we can only write Exif to jpg files";
        return false;
    }
    if (&other != this) ifds = other.ifds;
    xmpXml = other.xmpXml;
    return true;
}

bool Exif::writeImage(std::optional<std::string> tempDirectory, const StoreRoot& store) {
    if (!jpeg) {
        LogStream::warn(DefaultLogTag) << "Exif: could not writeImage";
        return false;
    }
    std::optional<std::filesystem::path> folder;
    if (tempDirectory) folder = *tempDirectory;
    return jpeg->replaceMetadata(getTiffStructureAsBytes(), xmpXml, folder, store);
}

std::optional<std::vector<uint8_t>> Exif::getTiffStructureAsBytes() {
    if (ifds.empty()) return std::nullopt;
    std::erase_if(ifds, [](const auto& ifd) { return !isWrittenType(ifd.type); });
    const auto find = [this](TiffIfdType type) {
        const auto found = std::find_if(ifds.begin(), ifds.end(), [type](const auto& ifd) { return ifd.type == type; });
        return found == ifds.end() ? nullptr : &*found;
    };
    TiffIfd* main = find(TiffIfdType::MAIN_IMAGE);
    TiffIfd* exif = find(TiffIfdType::EXIF);
    if (!main || !exif) {
        LogStream::error(DefaultLogTag) << "Exif: could not find main or exif IFD in the source file";
        return std::nullopt;
    }
    for (auto& ifd : ifds) {
        // The block is written little-endian throughout, whatever order the source had.
        ifd.convertToLittleEndian();
        // A value the source did not hold whole would be written as a truncated value.
        std::erase_if(ifd.entries,
                      [](const auto& entry) { return entry.dataSize >= 5 && entry.data.size() < entry.dataSize; });
        ifd.entryCount = static_cast<uint16_t>(ifd.entries.size());
    }
    if (jpeg && jpeg->width && jpeg->height) {
        if (auto* entry = exif->findEntry(tagPixelX)) entry->setShort(*jpeg->width);
        if (auto* entry = exif->findEntry(tagPixelY)) entry->setShort(*jpeg->height);
    }
    for (const auto tag : mainTagsDropped) main->removeEntry(tag);
    for (const auto tag : exifTagsDropped) exif->removeEntry(tag);

    if (auto* entry = main->findEntry(tagExifPointer)) entry->setLong(*directoryOffset(ifds, TiffIfdType::EXIF));
    if (const auto gpsOffset = directoryOffset(ifds, TiffIfdType::GPS)) {
        if (auto* entry = main->findEntry(tagGpsPointer)) entry->setLong(*gpsOffset);
    } else {
        main->removeEntry(tagGpsPointer);
    }

    std::vector<uint8_t> block{0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
    uint32_t valueOffset = std::accumulate(ifds.begin(), ifds.end(), uint32_t{8},
                                           [](uint32_t sum, const auto& ifd) { return sum + ifd.getSize(); });
    std::vector<uint8_t> values;
    for (const auto& ifd : ifds) ifd.toBytes(block, values, valueOffset);
    block.insert(block.end(), values.begin(), values.end());
    return block;
}

std::optional<std::pair<std::vector<uint8_t>, uint64_t>>
Exif::_xmpBytesForRating(std::optional<std::string> tempDirectory, const StoreRoot& store) {
    if (jpeg) {
        auto segment = jpeg->getSegment(SegmentType::APP1_XMP);
        if (!segment) {
            // Only the XMP packet is added: the Exif segment, maker note and thumbnail stay as they are.
            std::optional<std::filesystem::path> folder;
            if (tempDirectory) folder = *tempDirectory;
            jpeg->replaceMetadata(std::nullopt, defaultXmpPacket, folder, store);
            // A fresh read of the rewritten file, not one added to what the old file gave.
            const auto path = file->path;
            *this = Exif(path.string());
            segment = jpeg ? jpeg->getSegment(SegmentType::APP1_XMP) : std::nullopt;
            if (!segment) {
                LogStream::error(DefaultLogTag) << "Exif: failed to create XMP segment";
                return std::nullopt;
            }
        }
        return std::pair{source->getBytes(segment->position, segment->length), uint64_t{segment->position}};
    }
    const auto* main = _mainIfd();
    const auto* entry = main ? main->findEntry(tagXmp) : nullptr;
    if (!entry || entry->dataSize < 5) {
        LogStream::debug(DefaultLogTag) << "Exif: could not find XMP metadata";
        return std::nullopt;
    }
    const uint64_t offset = tiffStart.value_or(0) + entry->valueOffset();
    return std::pair{source->getBytes(offset, entry->dataSize), offset};
}

bool Exif::setImageRating(int8_t rating, std::optional<std::string> tempDirectory, const StoreRoot& store) {
    if (static_cast<uint8_t>(rating) > 5) {
        LogStream::error(DefaultLogTag) << "Exif: invalid rating " << int{rating} << ", only values 0-5 are supported";
        return false;
    }
    if (!file) return false;
    const auto xmp = _xmpBytesForRating(tempDirectory, store);
    if (!xmp) return false;
    const auto& [bytes, base] = *xmp;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // The digit stands right after `xmp:Rating="` (attribute) or `xmp:Rating>` (element) and must be
    // the whole value: a longer or non-numeric value is left alone.
    const auto match = text.find(ratingName);
    size_t digitAt = std::string_view::npos;
    char terminator = 0;
    if (match != std::string_view::npos && match + ratingName.size() < text.size()) {
        const char form = text[match + ratingName.size()];
        if (form == '=' && match + 12 < text.size()) {
            digitAt = match + 12;
            terminator = text[match + 11];
        } else if (form == '>') {
            digitAt = match + 11;
            terminator = '<';
        }
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (digitAt == std::string_view::npos || digitAt + 1 >= text.size() || !isDigit(text[digitAt]) ||
        text[digitAt + 1] != terminator || (terminator != '"' && terminator != '\'' && terminator != '<')) {
        LogStream::warn(DefaultLogTag) << "Exif: could not find XMP rating tag";
        return false;
    }
    const char oldDigit = text[digitAt];
    const char newDigit = static_cast<char>('0' + rating);
    if (oldDigit == newDigit) return true;

    // Into the very file read: a path the application handed in may go through the user's links, but in the store
    // no link put at its name or on the way to it since is followed (see `HeldFolder::openHandedRegular`).
    std::error_code error;
    FileStatus status;
    const FileDescriptor out = HeldFolder::openHandedRegular(file->path, store, O_WRONLY, error, &status);
    const bool same = out && status.device == file->device && status.inode == file->inode;
    if (same && ::pwrite(out.get(), &newDigit, 1, static_cast<off_t>(base + digitAt)) == 1) {
        LogStream::debug(DefaultLogTag) << "Exif: changed rating of " << file->path << " from " << (oldDigit - '0')
                                        << " to " << int{rating};
        return true;
    }
    LogStream::error(DefaultLogTag) << "Exif: Could not write to file to change rating";
    return false;
}

} // namespace libkavro
