#pragma once

// Hand-built MP4/QuickTime boxes for the cases no muxer writes: the camera's maker-note box, truncated and
// malformed files. Everything big-endian but the maker-note box's content.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_test::mp4 {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
inline void put32(Bytes& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value));
}
inline void put64(Bytes& out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value >> 32));
    put32(out, static_cast<uint32_t>(value));
}
inline void putLe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
inline void putLe32(Bytes& out, uint32_t value) {
    putLe16(out, static_cast<uint16_t>(value));
    putLe16(out, static_cast<uint16_t>(value >> 16));
}
// `text` in a field of `width` bytes, padded with `pad`.
inline void putText(Bytes& out, std::string_view text, size_t width, char pad = ' ') {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(i < text.size() ? text[i] : pad));
}
inline void putZeros(Bytes& out, size_t count) { out.insert(out.end(), count, 0); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A box of `type` around `body`, its size field as given (default: the true size).
inline Bytes box(std::string_view type, const Bytes& body, std::optional<uint32_t> size = std::nullopt) {
    Bytes out;
    put32(out, size.value_or(static_cast<uint32_t>(8 + body.size())));
    putText(out, type, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A file-type box of `size` bytes (16 or more): brand "isom", minor version 512, compatible brands to fill.
inline Bytes ftyp(uint32_t size = 24) {
    Bytes body;
    putText(body, "isom", 4);
    put32(body, 512);
    static constexpr std::string_view brands[] = {"isom", "iso2", "avc1", "mp41", "mp42", "qt"};
    for (size_t i = 0; body.size() + 8 < size; ++i) putText(body, brands[i % std::size(brands)], 4);
    return box("ftyp", body);
}

// The 36-byte matrix whose first row starts with a and b (16.16).
inline Bytes matrix(int32_t a, int32_t b) {
    Bytes out;
    const int32_t values[9] = {a, b, 0, -b, a, 0, 0, 0, 0x40000000};
    for (const int32_t value : values) put32(out, static_cast<uint32_t>(value));
    return out;
}

inline Bytes mvhd(uint32_t timeScale, uint32_t duration, uint8_t version = 0) {
    Bytes body{version, 0, 0, 0};
    put32(body, 0); // creation time
    put32(body, 0);
    put32(body, timeScale);
    put32(body, duration);
    put32(body, 0x00010000); // rate
    put16(body, 0x0100);     // volume
    putZeros(body, 10);
    const Bytes m = matrix(0x10000, 0);
    body.insert(body.end(), m.begin(), m.end());
    putZeros(body, 24);
    put32(body, 2);
    return box("mvhd", body);
}

inline Bytes tkhd(uint32_t creationTime, uint16_t width, uint16_t height, int32_t a = 0x10000, int32_t b = 0) {
    Bytes body{0, 0, 0, 3};
    put32(body, creationTime);
    put32(body, creationTime);
    put32(body, 1); // track id
    put32(body, 0);
    put32(body, 0); // duration
    putZeros(body, 8);
    putZeros(body, 8); // layer, alternate group, volume, reserved
    const Bytes m = matrix(a, b);
    body.insert(body.end(), m.begin(), m.end());
    put32(body, uint32_t{width} << 16);
    put32(body, uint32_t{height} << 16);
    return box("tkhd", body);
}

// A time-to-sample table of (count, delta) entries.
inline Bytes stts(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
    Bytes body{0, 0, 0, 0};
    put32(body, static_cast<uint32_t>(entries.size()));
    for (const auto& [count, delta] : entries) {
        put32(body, count);
        put32(body, delta);
    }
    return box("stts", body);
}

// A sample entry: size, code, reserved bytes, data-reference index, then `body`.
inline Bytes sampleEntry(std::string_view code, const Bytes& body) {
    Bytes head;
    putZeros(head, 6);
    put16(head, 1);
    return box(code, cat({head, body}));
}

// The 70-byte body of a video sample entry, then the decoder-configuration box.
inline Bytes videoEntry(std::string_view code, uint16_t width, uint16_t height, const Bytes& configuration) {
    Bytes body;
    putZeros(body, 16); // version, revision, vendor, qualities
    put16(body, width);
    put16(body, height);
    put32(body, 0x00480000);
    put32(body, 0x00480000);
    put32(body, 0);
    put16(body, 1);
    putZeros(body, 32);
    put16(body, 24);
    put16(body, 0xFFFF);
    return sampleEntry(code, cat({body, configuration}));
}
inline Bytes avcC(uint8_t profileIndication) { return box("avcC", {1, profileIndication, 0, 31, 0xFF, 0xE0, 0, 0}); }
inline Bytes hvcC(uint8_t profileByte, uint8_t levelIdc) {
    Bytes body{1, profileByte};
    putZeros(body, 10);
    body.push_back(levelIdc);
    return box("hvcC", body);
}
// A ProRes entry with `a` and `b` after version, revision and vendor.
inline Bytes proResEntry(std::string_view code, uint16_t a, uint16_t b) {
    Bytes body;
    putZeros(body, 8);
    put16(body, a);
    put16(body, b);
    putZeros(body, 58);
    return sampleEntry(code, body);
}
inline Bytes soundEntry(std::string_view code, uint16_t version, uint16_t channels) {
    Bytes body;
    put16(body, version);
    put16(body, 0);
    put32(body, 0);
    if (version == 2) {
        put16(body, 3);
        put16(body, 16);
        put16(body, 0xFFFE);
        put16(body, 0);
        put32(body, 0x10000);
        put32(body, 72);
        put64(body, 0x40E7700000000000); // 48000.0
        put32(body, channels);
        putZeros(body, 20);
    } else {
        put16(body, channels);
        put16(body, 16);
        putZeros(body, 12);
    }
    return sampleEntry(code, body);
}
inline Bytes stsd(std::initializer_list<Bytes> entries) {
    Bytes body{0, 0, 0, 0};
    put32(body, static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) body.insert(body.end(), entry.begin(), entry.end());
    return box("stsd", body);
}

// One track: header, then the sample table with the given descriptions and time-to-sample table.
inline Bytes trak(const Bytes& trackHeader, const Bytes& descriptions, const Bytes& timeToSample = {}) {
    return box("trak", cat({trackHeader, box("mdia", box("minf", box("stbl", cat({descriptions, timeToSample}))))}));
}

// A directory entry of the maker-note box (little-endian): tag, format, count, value or offset.
struct NoteEntry {
    uint16_t tag;
    uint16_t format;
    uint32_t count;
    uint32_t value;
};

// The camera's maker-note box: four blank-padded texts, four numbers, a directory, then `values` (whose
// offsets count from the box's first byte, which lies 94 + 12 x entries bytes before them).
inline Bytes kavr(std::string_view make, std::string_view model, std::initializer_list<NoteEntry> entries,
                  const Bytes& values = {}) {
    Bytes body;
    putText(body, make, 22);
    putText(body, model, 30);
    putText(body, "V1.00", 10);
    putText(body, "", 10);
    for (uint16_t number : {1, 2, 3, 4}) putLe16(body, number);
    putLe16(body, static_cast<uint16_t>(entries.size()));
    putLe32(body, 0);
    for (const auto& entry : entries) {
        putLe16(body, entry.tag);
        putLe16(body, entry.format);
        putLe32(body, entry.count);
        putLe32(body, entry.value);
    }
    body.insert(body.end(), values.begin(), values.end());
    return box("KAVR", body);
}

} // namespace kavro_test::mp4
