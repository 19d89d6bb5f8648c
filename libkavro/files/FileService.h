#pragma once

#include <cstdint>

namespace libkavro {

// The library's file store as the public interface shows it: emptying it and asking about disk space.
// `FileServiceImpl` is the one implementation.
class FileService {
public:
    virtual ~FileService() = default;

    // Deletes every cached file the store lists and everything in its temporary folder.
    virtual void purge() = 0;
    // Bytes a non-privileged process may still write on the store's file system; 0 when unknown.
    virtual uint64_t getFreeDiskSpace() = 0;
    // Whether a file of `size` bytes still leaves the disk reserve free.
    virtual bool checkFreeDiskSpace(uint64_t size) = 0;
};

} // namespace libkavro
