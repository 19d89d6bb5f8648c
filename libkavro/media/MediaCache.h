#pragma once

#include "files/FileServiceImpl.h"
#include "foundation/MediaRecords.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace libkavro {

// Where a connection's media files lie in the cache, and whether they are there: the download and head paths of a
// file, the look at a cached file and the writes into the cache.
//
// Guarantees:
// - Camera file names never leave the store: a path comes only from `MediaUtils::getCacheFilename` and
//   `FileServiceImpl::getFilePath`.
// - Every look and write goes through the folders the store holds (`storeRoot`), never by a name checked and then
//   used.
// - Without the file store (it is held weakly) a path is empty, nothing is there and nothing is written.
//
// Thread-safety: any thread; it holds no state of its own beyond the store's weak reference.
class MediaCache {
public:
    explicit MediaCache(std::weak_ptr<FileServiceImpl> fileService) : _fileService(std::move(fileService)) {}

    // The file's local path (the cache when `cacheOnly`, else by its format's download type); empty without a
    // unique id, a cache name or the file store.
    std::string downloadPath(const FileInfo& file, bool cacheOnly) const;
    // Where the file's head lies in the cache: its cache download path and ".head"; empty without one.
    std::string headPath(const FileInfo& file) const;
    // Whether the cache holds a file at `path`, looked at through the folders the store holds; anything but a file
    // there goes.
    bool fileExists(const std::string& path) const;
    // The store's held folders: what every write into the cache, or into a path the application hands in, is given.
    StoreRoot storeRoot() const;
    // No bytes, or something at the path without `overwrite`: true, nothing written. Otherwise the bytes as the
    // file's whole content; false, with an ERROR, when they could not be written.
    bool writeToFile(const std::string& path, const std::vector<uint8_t>& bytes, bool overwrite) const;

    const std::weak_ptr<FileServiceImpl>& fileService() const { return _fileService; }

private:
    const std::weak_ptr<FileServiceImpl> _fileService;
};

} // namespace libkavro
