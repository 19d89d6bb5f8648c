/*
 * Encodes and parses the announcement and the record headers of the simulated bus. A source may
 * deliver fewer bytes than asked for, so one helper gathers the exact count and the parsers then
 * work on a complete head. The announcement has to be read once, before the first record, because
 * the reader does not track which of the two comes next. Numbers that become an enum or a size are
 * checked first, and a broken rule throws.
 */
#include "simbus/Wire.h"

#include <algorithm>
#include <array>

#include "simbus/Bytes.h"

namespace simcam::bus {

namespace {

constexpr std::array<uint8_t, 4> Magic{'K', 'S', 'U', 'B'};
// readAnnouncement accepts exactly this number, so a change cuts off every peer built with another
// one.
constexpr uint16_t Version = 1;
// Magic, version, vendor, product, location, kind, PTP flag.
constexpr size_t AnnouncementHeadSize = 4 + 2 + 2 + 2 + 4 + 1 + 1;

void writeText(ByteWriter& writer, const std::string& text) {
    // The same limit as in _readText, so whatever is written can be read back; it also keeps the
    // cast to 16 bits lossless.
    if (text.size() > MaxAnnouncedText) throw BusError("announced text of " + std::to_string(text.size()) + " bytes");
    writer.u16(static_cast<uint16_t>(text.size()));
    writer.bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace

const char* pipeName(Pipe pipe) {
    switch (pipe) {
    case Pipe::BULK_OUT: return "bulk out";
    case Pipe::BULK_IN: return "bulk in";
    case Pipe::INTERRUPT: return "interrupt";
    }
    return "unknown";
}

std::vector<uint8_t> Announcement::encode() const {
    ByteWriter writer;
    // The order of the fields is the format: readAnnouncement takes them back in the same
    // sequence, and AnnouncementHeadSize counts those before the texts.
    writer.bytes(Magic).u16(Version).u16(vendorId).u16(productId).u32(locationId);
    writer.u8(static_cast<uint8_t>(kind)).u8(ptp ? 1 : 0);
    writeText(writer, productName);
    writeText(writer, devicePath);
    return writer.take();
}

// The length is not checked here. The caller keeps it within MaxRecordPayload and passes 0 for
// END, or next() on the other side throws.
std::vector<uint8_t> encodeRecordHeader(Pipe pipe, RecordKind kind, uint32_t length) {
    ByteWriter writer;
    writer.u8(static_cast<uint8_t>(pipe)).u8(static_cast<uint8_t>(kind)).u16(0).u32(length);
    return writer.take();
}

size_t MemorySource::read(std::span<uint8_t> into) {
    // At the end of the memory the count is 0, which is how a source reports the end of its
    // stream.
    const size_t count = std::min(into.size(), _bytes.size() - _position);
    std::copy_n(_bytes.begin() + static_cast<std::ptrdiff_t>(_position), count, into.begin());
    _position += count;
    return count;
}

bool RecordReader::_readExactly(std::span<uint8_t> into) {
    size_t done = 0;
    while (done < into.size()) {
        // A source may return less than asked: an 8-byte header can come as 5 bytes and then 3,
        // the second read filling the span from offset 5.
        const size_t count = _source.read(into.subspan(done));
        // Whatever made the source return 0 counts as the end, a socket's receive time-out
        // included. Before the first byte that is a clean end, after it a cut.
        if (count == 0) {
            if (done == 0) return false;
            throw BusError("stream ended after " + std::to_string(done) + " of " + std::to_string(into.size()) +
                           " bytes");
        }
        done += count;
    }
    return true;
}

std::string RecordReader::_readText() {
    std::array<uint8_t, 2> head{};
    // False would mean a clean end, but the head has already been read here, so it is an error
    // too.
    if (!_readExactly(head)) throw BusError("stream ended inside the announcement");
    ByteReader reader(head);
    const uint16_t length = reader.u16();
    // Checked before the string is allocated, so a peer cannot ask for up to 65535 bytes.
    if (length > MaxAnnouncedText) throw BusError("announced text of " + std::to_string(length) + " bytes");
    std::string text(length, '\0');
    if (length > 0 && !_readExactly(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()))) {
        throw BusError("stream ended inside the announcement");
    }
    return text;
}

std::optional<Announcement> RecordReader::readAnnouncement() {
    std::array<uint8_t, AnnouncementHeadSize> head{};
    if (!_readExactly(head)) return std::nullopt;
    ByteReader reader(head);
    const auto magic = reader.bytes(Magic.size());
    // Compared before any other field, so a stream of another kind is reported as such and not as
    // a wrong version.
    if (!std::equal(magic.begin(), magic.end(), Magic.begin())) throw BusError("not a bus device");
    const uint16_t version = reader.u16();
    if (version != Version) throw BusError("bus version " + std::to_string(version));
    Announcement announcement;
    announcement.vendorId = reader.u16();
    announcement.productId = reader.u16();
    announcement.locationId = reader.u32();
    const uint8_t kind = reader.u8();
    if (kind != static_cast<uint8_t>(DeviceKind::CAMERA) && kind != static_cast<uint8_t>(DeviceKind::OTHER)) {
        throw BusError("device kind " + std::to_string(kind));
    }
    announcement.kind = static_cast<DeviceKind>(kind);
    const uint8_t ptp = reader.u8();
    // Only 0 and 1 pass, the two values encode writes.
    if (ptp > 1) throw BusError("PTP flag " + std::to_string(ptp));
    announcement.ptp = ptp == 1;
    announcement.productName = _readText();
    announcement.devicePath = _readText();
    return announcement;
}

std::optional<Record> RecordReader::next() {
    std::array<uint8_t, RecordHeaderSize> head{};
    if (!_readExactly(head)) return std::nullopt;
    ByteReader reader(head);
    const uint8_t pipe = reader.u8();
    const uint8_t kind = reader.u8();
    const uint16_t reserved = reader.u16();
    const uint32_t length = reader.u32();
    // The range test holds as long as the pipe numbers run from 1 to 3 without a gap.
    if (pipe < static_cast<uint8_t>(Pipe::BULK_OUT) || pipe > static_cast<uint8_t>(Pipe::INTERRUPT)) {
        throw BusError("record on pipe " + std::to_string(pipe));
    }
    if (kind != static_cast<uint8_t>(RecordKind::DATA) && kind != static_cast<uint8_t>(RecordKind::END)) {
        throw BusError("record of kind " + std::to_string(kind));
    }
    if (reserved != 0) throw BusError("record with reserved bits set");
    Record record{static_cast<Pipe>(pipe), static_cast<RecordKind>(kind), {}};
    // An END record only closes its transfer and is returned like any other; joining the DATA
    // pieces per pipe is left to the caller.
    if (record.kind == RecordKind::END && length != 0) throw BusError("end record carrying bytes");
    // Must stay ahead of the resize, which would otherwise allocate up to 4 GiB on the peer's
    // word. 262144 bytes pass, 262145 throw.
    if (length > MaxRecordPayload) throw BusError("record of " + std::to_string(length) + " bytes");
    record.bytes.resize(length);
    // A DATA record without bytes is accepted. False from the helper means the stream ended right
    // after the header, which is still inside the record.
    if (length > 0 && !_readExactly(record.bytes)) throw BusError("stream ended inside a record");
    return record;
}

} // namespace simcam::bus
