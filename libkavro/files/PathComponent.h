#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace libkavro {

// Names a camera reports (its model and serial number, its object file names) end up as folder and file
// names of the cache. These helpers keep every such name one plain path component, so that nothing a
// camera says can point the store at a place outside its root.

// True for a name that is exactly one component on every platform: not empty, not "." or "..", without
// '/', '\\' or ':' (a drive or stream separator on Windows), NUL or other control characters.
bool isPlainPathComponent(const std::string& name);

// `name` itself when it is plain; otherwise each offending character replaced by '_' (so "a/b" gives "a_b"),
// "." and ".." by "_" and "__", and the empty name by "_". The result is always plain.
std::string toPlainPathComponent(const std::string& name);

// The longest file name the common file systems take, in bytes.
constexpr size_t MaxFileNameBytes = 255;

// `name` when it has at most `limit` bytes; else its head, cut before a character (never inside one), "_" and the
// MD5 of `whole`, so that names alike in their first bytes stay apart. With `keepExtension`, the name's extension
// (its last dot and up to 15 bytes after it) follows the digest, so the file keeps its kind. `limit` must leave room
// for the digest and the extension.
std::string fitWithDigest(const std::string& name, const std::string& whole, size_t limit, bool keepExtension);

// Whether `path` lies strictly below `folder`, compared element by element (so "cached2/x" is not below
// "cached"). Both are taken as given: pass canonical paths.
bool isBelowFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace libkavro
