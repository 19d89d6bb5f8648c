#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The simulated USB bus's wire format, shared by the camera's server and every host's client.
//
// A connection to a device's socket starts with the device's announcement, sent once by the device:
//   "KSUB", u16 version 1, u16 vendor id, u16 product id, u32 location id, u8 device kind, u8 PTP flag,
//   u16 length + UTF-8 product name, u16 length + UTF-8 device path.
// Then both sides send records, each tagged with its pipe (all integers little-endian):
//   u8 pipe, u8 kind, u16 0, u32 length, then `length` bytes.
// A transfer is one or more DATA records of one pipe closed by an END record (the short packet that ends a USB
// transfer). Records of different pipes may interleave, as the pipes of one USB device do. The host sends its
// bulk-out transfers; the device sends bulk-in and interrupt transfers. A bulk-in transfer carries a container
// as the camera's sink streamed it, so a data phase comes in pieces and a cut transfer ends early; a connection
// that closes inside a transfer is an unplug in the middle of it.
namespace simcam::bus {

// Thrown for bytes that break the wire format; the connection that carried them is of no further use.
class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Pipe : uint8_t {
    BULK_OUT = 1,
    BULK_IN = 2,
    INTERRUPT = 3
};

enum class RecordKind : uint8_t {
    DATA = 1,
    END = 2
};

enum class DeviceKind : uint8_t {
    CAMERA = 1,
    OTHER = 2
};

const char* pipeName(Pipe pipe);

constexpr size_t RecordHeaderSize = 8;
// Larger records break the framing; senders split their transfers into pieces of at most this size.
constexpr uint32_t MaxRecordPayload = 256 * 1024;
constexpr size_t MaxAnnouncedText = 1024;
// The environment variable that names the bus's folder, where each attached device is a socket.
constexpr const char* BusFolderVariable = "KAVRO_SIM_USB_BUS";

struct Announcement {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string productName;
    uint32_t locationId = 0;
    std::string devicePath;
    DeviceKind kind = DeviceKind::CAMERA;
    bool ptp = true;

    // Throws BusError when a text is longer than MaxAnnouncedText.
    std::vector<uint8_t> encode() const;
    bool operator==(const Announcement&) const = default;
};

struct Record {
    Pipe pipe = Pipe::BULK_OUT;
    RecordKind kind = RecordKind::DATA;
    std::vector<uint8_t> bytes;
};

// The header of one record; the payload follows it on the wire.
std::vector<uint8_t> encodeRecordHeader(Pipe pipe, RecordKind kind, uint32_t length);

// Where a reader's bytes come from: a socket, or memory in tests and fuzzing.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `into.size()` bytes; 0 at the end of the stream.
    virtual size_t read(std::span<uint8_t> into) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : _bytes(bytes) {}
    size_t read(std::span<uint8_t> into) override;

private:
    std::span<const uint8_t> _bytes;
    size_t _position = 0;
};

// Reads the announcement and the records from a source, each through a bounded reader: nothing is sized from the
// peer beyond the limits above, and a read never goes past what arrived.
class RecordReader {
public:
    explicit RecordReader(ByteSource& source) : _source(source) {}

    // Empty when the stream ended before the first byte; BusError when it ended inside or broke the format.
    std::optional<Announcement> readAnnouncement();
    // The next record; empty at the end of the stream between records, BusError for an end inside one or bytes
    // that break the format.
    std::optional<Record> next();

private:
    // False when the stream ended before the first byte; BusError when it ended after it.
    bool _readExactly(std::span<uint8_t> into);
    std::string _readText();

    ByteSource& _source;
};

} // namespace simcam::bus
