#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The text after the last '.' of `name` (possibly empty); empty when there is no dot.
std::string getFileExtension(std::string name);

// A name of eight characters and a four-character ".JPG" (preferred, wherever it occurs) or ".DNG" extension found in
// the first 5000 bytes of the file open at `fd` (read at its offsets; `name` names it in logs). No value for a file of
// at most 5000 bytes, one without a match, or a match that leaves fewer than eight characters before it; each of those
// is logged as an error.
std::optional<std::string> getFilename(int fd, const std::string& name);

// A camera's stand-in name for a file whose real name lies inside the file ("L0009999" or "L0970000" in it).
bool isPlaceholderName(const std::string& name);

// Whether a name the camera gave may become a file at the root of the cache folder: exactly one plain path component
// the file system takes (at most 255 bytes) that names none of the library's own entries there (its database and
// journals, "temp", "cached"; any case) and is no download's incomplete name.
bool isUsableCacheFileName(const std::string& name);
// The file name a camera's name becomes at the root of the cache folder: the name itself when usable; one too long for
// the file system shortened as the library shortens folder names (its head, "_", the MD5 of the whole name and its
// extension), with a warning that names both; none when not usable even so.
std::optional<std::string> usableCacheFileName(const std::string& cameraName);

// The name a download is written under until it is whole: `name` (the download's number, a dot and its extension)
// followed by ".incomplete". Only names of exactly that form are incomplete names: a camera's name that just ends in
// ".incomplete" is the camera's.
std::string incompleteName(const std::string& name);
bool isIncompleteName(const std::string& name);
