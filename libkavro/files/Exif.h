#pragma once

#include "files/ExifDataSource.h"
#include "files/ExifResult.h"
#include "files/Jpeg.h"
#include "files/TiffIfd.h"
#include "foundation/ByteOrder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rapidxml {
template <class Ch>
class xml_node;
}

namespace libkavro {

// The metadata of a camera image (JPEG, or TIFF and DNG), read from a file or from bytes in memory,
// and written back into JPEG files.
//
// Reading (the constructors): the TIFF directory chain with its Exif, GPS and sub-directories, the
// maker note, the XMP packets (TIFF tag 700 and the JPEG XMP segment), the places of embedded
// previews, and values composed from several tags, all into `result`.
// - Nothing throws for short or malformed input: each problem is one log line and a partial result.
// - Crafted files are bounded: each directory offset is loaded once, whichever pointers name it (so a
//   chain that loops is cut), a directory that shares bytes with one loaded is refused, at most `maxDirectories`
//   directories and `maxValueBytes` bytes of values and entries (`TiffIfd::entryFootprint` each) are loaded, and XMP
//   nested deeper than `maxXmlDepth` elements is not parsed.
// Writing (setImageRating, writeImage, replaceMetadata): see there. A rewrite closes the shared
// file's stream; the object then reads nothing more until it loads again.
// An object is built, used and destroyed on one thread.
class Exif {
public:
    static constexpr size_t headLength = 100000;
    static constexpr size_t maxDirectories = 256;
    static constexpr uint64_t maxValueBytes = 64ull * 1024 * 1024;
    static constexpr int maxXmlDepth = 64;

    explicit Exif(const std::string& path);
    explicit Exif(std::vector<uint8_t> bytes);

    void load();
    // 0 JPEG, 1 TIFF ("MM" or "II"), 2 anything else.
    int getFileType() const;

    void parseTiff();
    bool loadIfd(TiffIfdType type, const std::string& name, size_t offset);
    bool loadIfdFromTag(TiffTag tag, const TiffIfdType& type, const std::string& name);
    void parseKavroMakerNote(const TiffIfdEntry& entry);
    void parseXmpXml(std::string& text);
    void findEmbeddedImages();
    void processIfdValues();
    void composeValues();

    // Copies one embedded preview to `outputPath` (replacing it); true when it was copied whole.
    bool extractEmbeddedJpg(const ExifResult::EmbeddedJpg& preview, const std::string& outputPath);

    // ---- writing (JPEG files)

    // Takes over `other`'s directories and XMP packet, to be written by `writeImage`. JPEG only.
    bool replaceMetadata(const Exif& other);
    // Rewrites the file with the held directories as its Exif segment and the held XMP packet.
    // True only when the file was rewritten.
    // `store` is the store whose folders the file may lie in (see `HeldFolder::Links::Users`).
    bool writeImage(std::optional<std::string> tempDirectory, const StoreRoot& store = {});
    // A little-endian TIFF block of the main, Exif and GPS directories for an Exif segment. Changes
    // `ifds` for good (drops the other directories and the entries that point outside the block).
    std::optional<std::vector<uint8_t>> getTiffStructureAsBytes();
    // Sets the XMP star rating (0 to 5) of a JPEG, TIFF or DNG file by overwriting its digit in place;
    // a JPEG without XMP first gets an XMP segment (its other segments stay as they are).
    bool setImageRating(int8_t rating, std::optional<std::string> tempDirectory, const StoreRoot& store = {});

    ExifResult result{};
    std::vector<TiffIfd> ifds{};
    std::optional<std::string> xmpXml{};
    bool loaded = false;
    std::shared_ptr<Jpeg> jpeg{};
    std::shared_ptr<File> file{};
    std::shared_ptr<ExifDataSource> source{};
    std::optional<size_t> tiffStart{};
    ByteOrder byteOrder = LSB_FIRST;
    std::vector<uint8_t> data{};

private:
    const TiffIfd* _mainIfd() const;
    // The XMP bytes that hold the rating and their offset in the file.
    std::optional<std::pair<std::vector<uint8_t>, uint64_t>>
    _xmpBytesForRating(std::optional<std::string> tempDirectory, const StoreRoot& store);

    // What the reading steps read through: `source`, with the head of a file served from `data`.
    std::shared_ptr<ExifDataSource> reader{};
    // Shared by the values and the entries of every directory loaded.
    uint64_t valueBytesLeft = maxValueBytes;
    // Offsets of the directories loaded, whoever named them: the chain, Exif, GPS or SubIFDs.
    std::set<size_t> _loadedIfdOffsets{};
    std::map<size_t, size_t> _loadedIfdRanges{}; // the loaded directories' bytes: start to end
};

// The XMP packet a JPEG gets when it has none: rating 0.
extern const std::string defaultXmpPacket;

// The value of `name` on an XMP node, in either form: an attribute of exactly that name wins, else
// the text of the first child element of that name ("" when it has none). Null when neither exists.
const char* getXmpTagValue(rapidxml::xml_node<char>* node, const std::string& name);
// Stores the value of `name` when found; a missing name leaves `out` as it was.
void getXmlAttributeValue(rapidxml::xml_node<char>* node, const std::string& name, std::optional<std::string>& out);
// As above, converted to a number; a value that is no number empties `out`.
template <typename T>
void getXmlAttributeValue(rapidxml::xml_node<char>* node, const std::string& name, std::optional<T>& out);
// The whole text as a decimal number (blanks around it allowed).
std::optional<int> parseInt(std::string text);

} // namespace libkavro
