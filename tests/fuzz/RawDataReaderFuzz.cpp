// RawDataReader on file and payload bytes: the input is split into a program of reader calls and
// the data they read. A read succeeds exactly when `hasBytesAvailable` said it would, and a failed
// one leaves the cursor where it was.
#include "foundation/RawDataReader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

using namespace libkavro;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Runs `read`, which needs `width` bytes at the cursor, and checks the outcome against the bounds.
template <typename Read>
void checkedRead(RawDataReader& reader, uint64_t width, Read&& read) {
    const uint64_t before = reader.cursor;
    const bool available = reader.hasBytesAvailable(width);
    try {
        read();
        require(available && reader.cursor == before + width);
    } catch (const DataSource::ReadError&) {
        require(!available && reader.cursor == before);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t programLength = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::vector<uint8_t> program = input.ConsumeBytes<uint8_t>(programLength * 9);
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
    RawDataReader reader(bytes, LSB_FIRST);

    for (std::size_t pc = 0; pc + 9 <= program.size(); pc += 9) {
        const uint8_t op = program[pc];
        const uint64_t argument = get_ulonglong(&program[pc + 1], LSB_FIRST);
        const auto small = static_cast<uint64_t>(argument % 300);
        switch (op % 14) {
        case 0: checkedRead(reader, 1, [&] { reader.getUint8(); }); break;
        case 1: checkedRead(reader, 2, [&] { reader.getInt16(); }); break;
        case 2: checkedRead(reader, 4, [&] { reader.getUint32(); }); break;
        case 3: checkedRead(reader, 8, [&] { reader.getUint64(); }); break;
        case 4: checkedRead(reader, 4, [&] { reader.getFixedPoint16_16(); }); break;
        case 5: checkedRead(reader, small, [&] { reader.getString(small); }); break;
        case 6: checkedRead(reader, argument & 0xFF, [&] { reader.getPascalString(argument & 0xFF); }); break;
        case 7: checkedRead(reader, argument & 0xFF, [&] { reader.getPascalUtf16String(argument & 0xFF); }); break;
        case 8: {
            std::vector<uint8_t> out(small);
            checkedRead(reader, small, [&] { reader.copyTo(out.data(), small); });
            break;
        }
        case 9: checkedRead(reader, argument, [&] { reader.getString(argument); }); break;
        case 10: reader.goTo(small); break;
        case 11: reader.goTo(argument); break;
        case 12: try { reader.skip(static_cast<int64_t>(argument));
            } catch (const DataSource::ReadError&) {
            }
            break;
        case 13: reader.order = (argument & 1) != 0 ? LSB_FIRST : MSB_FIRST; break;
        }
    }
    return 0;
}
