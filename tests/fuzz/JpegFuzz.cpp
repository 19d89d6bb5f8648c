// Reads arbitrary bytes as a JPEG file: the segment scan, the Exif block inside it and the XMP packet.
#include "files/Exif.h"
#include "files/Jpeg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 2) {
        // Every input starts as a JPEG; what follows is the fuzzer's.
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
    }
    libkavro::Exif exif(bytes);
    if (exif.jpeg) {
        exif.jpeg->getXmpXml();
        if (!exif.ifds.empty()) exif.getTiffStructureAsBytes();
    }
    return 0;
}
