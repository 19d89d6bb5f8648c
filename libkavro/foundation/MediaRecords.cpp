#include "foundation/MediaRecords.h"

#include <tuple>

namespace libkavro {

FileInfo makeFileInfo(FileFormat format) {
    FileInfo info;
    info.format = format;
    return info;
}

bool operator==(const MediaObjectInfo& a, const MediaObjectInfo& b) {
    return std::tie(a.name, a.creationDate, a.id, a.orientation, a.files, a.favorite) ==
           std::tie(b.name, b.creationDate, b.id, b.orientation, b.files, b.favorite);
}

} // namespace libkavro
