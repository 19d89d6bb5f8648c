// Reads arbitrary bytes as a TIFF file (and as one directory), and rebuilds an Exif block from what
// was read: nothing may crash, hang or grow without bound.
#include "files/Exif.h"
#include "files/TiffIfd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 2 && data[0] != 'I' && data[0] != 'M') {
        // Steer most inputs into the TIFF path, keeping the byte order the fuzzer chose.
        bytes[0] = bytes[1] = (data[0] & 1) ? 'I' : 'M';
    }
    libkavro::Exif exif(bytes);
    if (!exif.ifds.empty()) exif.getTiffStructureAsBytes();

    const auto source = std::make_shared<libkavro::RangeDataSource>(std::vector<uint8_t>(data, data + size));
    libkavro::TiffIfd ifd(libkavro::TiffIfdType::OTHER, "fuzz", size % 2 ? libkavro::LSB_FIRST : libkavro::MSB_FIRST,
                          {data, size});
    ifd.loadEntryData(source, 0, 1 << 20);
    ifd.convertToLittleEndian();
    std::vector<uint8_t> directory, values;
    uint32_t next = 8;
    ifd.toBytes(directory, values, next);
    return 0;
}
