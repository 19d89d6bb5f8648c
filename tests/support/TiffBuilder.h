#pragma once

#include "foundation/ByteOrder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro_test {

// Builds TIFF blocks by hand, for the cases no tool writes: maker notes, loops, damaged directories.
// Directories are laid out after the 8-byte header in the order added, their values after them.
class TiffBuilder {
public:
    struct Entry {
        uint16_t tag;
        uint16_t format;
        uint32_t count;
        std::vector<uint8_t> value{};     // already in the block's byte order
        std::optional<size_t> pointsTo{}; // value = offset of that directory (a LONG)
    };

    explicit TiffBuilder(libkavro::ByteOrder order) : _order(order) {}

    // Encoders in the block's byte order.
    std::vector<uint8_t> shorts(std::initializer_list<uint16_t> values) const {
        std::vector<uint8_t> out;
        for (auto v : values) _put(out, v, 2);
        return out;
    }
    std::vector<uint8_t> longs(std::initializer_list<uint32_t> values) const {
        std::vector<uint8_t> out;
        for (auto v : values) _put(out, v, 4);
        return out;
    }
    std::vector<uint8_t> rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> values) const {
        std::vector<uint8_t> out;
        for (auto [n, d] : values) {
            _put(out, n, 4);
            _put(out, d, 4);
        }
        return out;
    }
    static std::vector<uint8_t> text(const std::string& s, bool terminate = true) {
        std::vector<uint8_t> out(s.begin(), s.end());
        if (terminate) out.push_back(0);
        return out;
    }

    Entry ascii(uint16_t tag, const std::string& s) const {
        auto v = text(s);
        return {tag, 2, static_cast<uint32_t>(v.size()), v};
    }
    Entry shortEntry(uint16_t tag, uint16_t v) const { return {tag, 3, 1, shorts({v})}; }
    Entry longEntry(uint16_t tag, uint32_t v) const { return {tag, 4, 1, longs({v})}; }
    Entry rational(uint16_t tag, uint32_t n, uint32_t d) const { return {tag, 5, 1, rationals({{n, d}})}; }
    Entry pointer(uint16_t tag, size_t directory) const { return {tag, 4, 1, {}, directory}; }

    // Adds a directory; returns its index. By default the chain runs through the directories added
    // with `chained` true, in order.
    size_t addIfd(std::vector<Entry> entries, bool chained = false) {
        _directories.push_back({std::move(entries), chained, std::nullopt});
        return _directories.size() - 1;
    }
    // Makes directory `from` link to an explicit offset (for loops and strays).
    void setNext(size_t from, uint32_t offset) { _directories[from].next = offset; }

    uint32_t offsetOf(size_t directory) const {
        uint32_t offset = 8;
        for (size_t i = 0; i < directory; ++i) offset += 6 + 12 * static_cast<uint32_t>(_directories[i].entries.size());
        return offset;
    }

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> out;
        if (_order == libkavro::LSB_FIRST)
            out = {'I', 'I', 42, 0};
        else
            out = {'M', 'M', 0, 42};
        _put(out, _directories.empty() ? 0 : offsetOf(0), 4);
        std::vector<uint8_t> values;
        const uint32_t valuesStart = offsetOf(_directories.size());
        for (size_t i = 0; i < _directories.size(); ++i) {
            const auto& dir = _directories[i];
            _put(out, dir.entries.size(), 2);
            for (const auto& e : dir.entries) {
                _put(out, e.tag, 2);
                _put(out, e.format, 2);
                _put(out, e.count, 4);
                auto value = e.pointsTo ? longs({offsetOf(*e.pointsTo)}) : e.value;
                if (value.size() <= 4) {
                    value.resize(4, 0);
                    out.insert(out.end(), value.begin(), value.end());
                } else {
                    if (values.size() % 2) values.push_back(0);
                    _put(out, valuesStart + values.size(), 4);
                    values.insert(values.end(), value.begin(), value.end());
                }
            }
            uint32_t next = 0;
            if (dir.next) {
                next = *dir.next;
            } else if (dir.chained) {
                for (size_t j = i + 1; j < _directories.size(); ++j)
                    if (_directories[j].chained) {
                        next = offsetOf(j);
                        break;
                    }
            }
            _put(out, next, 4);
        }
        out.insert(out.end(), values.begin(), values.end());
        return out;
    }

private:
    struct Directory {
        std::vector<Entry> entries;
        bool chained;
        std::optional<uint32_t> next;
    };

    void _put(std::vector<uint8_t>& out, uint64_t value, int bytes) const {
        for (int i = 0; i < bytes; ++i) {
            const int shift = _order == libkavro::LSB_FIRST ? 8 * i : 8 * (bytes - 1 - i);
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }

    libkavro::ByteOrder _order;
    std::vector<Directory> _directories;
};

// A little-endian TIFF whose Exif directory holds the maker's maker note (signature, `version`, byte
// order byte `order`) with tag 1052 = 77 and tag 1042 = "Serial 9"; the text lies right after the
// note's own directory, its offset counted from the TIFF header as the maker writes it.
inline std::vector<uint8_t> tiffWithMakerNote(uint8_t version, uint8_t order) {
    const uint32_t makerNoteAt =
        8 + (6 + 2 * 12) + (6 + 12); // after the main (2 entries) and Exif (1 entry) directories
    const auto noteOrder = order == 255 ? libkavro::MSB_FIRST : libkavro::LSB_FIRST;
    TiffBuilder note(noteOrder);
    const uint32_t textAt = makerNoteAt + 8 + 2 + 2 * 12 + 4;
    std::vector<uint8_t> bytes = TiffBuilder::text("KAVRO", true);
    bytes.push_back(version);
    bytes.push_back(order);
    const auto count = note.shorts({2});
    bytes.insert(bytes.end(), count.begin(), count.end());
    const auto entry = [&](uint16_t tag, uint16_t format, uint32_t n, std::vector<uint8_t> value) {
        for (const auto& part : {note.shorts({tag}), note.shorts({format}), note.longs({n}), value})
            bytes.insert(bytes.end(), part.begin(), part.end());
    };
    entry(1052, 4, 1, note.longs({77}));
    entry(1042, 2, 9, note.longs({textAt}));
    bytes.resize(bytes.size() + 4, 0);
    const auto text = TiffBuilder::text("Serial 9");
    bytes.insert(bytes.end(), text.begin(), text.end());

    TiffBuilder b(libkavro::LSB_FIRST);
    b.addIfd({b.ascii(271, "Mak"), b.pointer(34665, 1)}, true); // both values inline
    b.addIfd({{37500, 7, static_cast<uint32_t>(bytes.size()), bytes}});
    return b.build();
}

// A JPEG made of SOI, an Exif APP1 holding `tiff`, optionally an XMP APP1, then `rest` (which should
// hold a frame header, scan and EOI for a real image).
inline std::vector<uint8_t> jpegWithExif(const std::vector<uint8_t>& tiff, const std::vector<uint8_t>& rest,
                                         const std::optional<std::string>& xmp = std::nullopt) {
    std::vector<uint8_t> out{0xFF, 0xD8};
    const auto segment = [&out](const std::string& header, const std::vector<uint8_t>& payload) {
        const size_t length = 2 + header.size() + payload.size();
        out.insert(out.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), payload.begin(), payload.end());
    };
    segment(std::string("Exif\0\0", 6), tiff);
    if (xmp) segment(std::string("http://ns.adobe.com/xap/1.0/\0", 29), {xmp->begin(), xmp->end()});
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

} // namespace kavro_test
