#pragma once

#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"
#include "foundation/Result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

// What the catalogue knows about the files of one media object, as plain functions of its records. None of them
// locks: callers hold the catalogue lock where the record is shared.

// The object's file of `format`; null when it has none. The pointer points into `object`.
FileInfo* getFileInfo(MediaObjectInfo& object, FileFormat format);
const FileInfo* getFileInfo(const MediaObjectInfo& object, FileFormat format);
// The VIDEO file, else the FULL_SIZE_DNG, else the FULL_SIZE_JPG; null when there is none.
FileInfo* getMainFileInfo(MediaObjectInfo& object);
const FileInfo* getMainFileInfo(const MediaObjectInfo& object);
// A FULL_SIZE_DNG and a FULL_SIZE_JPG that is not embedded.
bool isDngPlusJpg(const MediaObjectInfo& object);
// A FULL_SIZE_DNG and an embedded FULL_SIZE_JPG.
bool isDngEmbeddedJpg(const MediaObjectInfo& object);
// The file stands only for the JPG preview inside a DNG: without locations its `embedded` flag; with locations
// a FULL_SIZE_JPG whose every location is embedded.
bool isEmbeddedJpg(const FileInfo& file);
// The file has a unique id and a known size.
bool isFileInfoInitialized(const FileInfo* file);
// The main file is initialised and, for a DNG plus JPG object, the JPG too.
bool isObjectInfoInitialized(const MediaObjectInfo& object);

// The location a file is read through: the last INTERNAL one that is not embedded, else the first other one that
// is not embedded, else the last embedded INTERNAL one, else the first other embedded one; none without
// locations.
std::optional<FileLocation> getFileLocation(const FileInfo& file);
// Every handle of every location of the object's files, ascending, without repeats.
std::vector<uint32_t> getUniqueFileHandles(const MediaObjectInfo& object);
// The PTP array of 32-bit values: a u32 count and the values, little-endian.
std::vector<uint8_t> buildDataArrayPayload(const std::vector<uint32_t>& values);
// The text before the last "."; a name without "." whole.
std::string stripFileExtension(const std::string& name);
// SUCCESS carrying the object.
Result makeMediaObjectResult(const MediaObjectInfo& object, std::optional<std::string> message = std::nullopt);

// The camera's orientation codes: 1 TOP, 6 RIGHT, 3 BOTTOM, 8 LEFT, any other UNKNOWN.
ImageOrientation mapImageOrientation(uint16_t value);
// The camera's 16-byte object identifier as an id text: bytes 10 down to 0 in upper-case hexadecimal, padded
// with "0" in front to 32 characters.
std::string getUniqueIdFromObjectIdentifier(const std::array<uint8_t, 16>& bytes);

// The thumbnail sizes of models 23, 25 and 26: MEDIUM_THUMB 720 x 480, LARGE_THUMB 2112 x 1408, swapped for an
// object turned RIGHT or LEFT.
void patchPraskoMediaObject(MediaObjectInfo& object);
// Models 24, 27 and 28: a DNG without a JPG file of its own has no small thumbnail; a video's large thumbnail
// without an id takes the video's.
void patchEppnPtpMediaObject(MediaObjectInfo& object);

} // namespace libkavro
