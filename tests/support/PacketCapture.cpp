/*
 * Records the bytes that pass through transports and later writes them as a pcap file of made-up
 * network frames. `CapturingTransport` hands each call to the inner transport and then records the
 * bytes that really moved as chunks. `writePcap` waits until no send is under way, joins the
 * chunks of each direction into whole packets and passes them to `PcapWriter`, which builds the
 * headers, checksums and sequence numbers. Only the payload, ports and order come from the real
 * traffic; addresses and times are invented.
 */
#include "support/PacketCapture.h"

#include "foundation/ScopeGuard.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>

namespace kavro_test {

namespace {

// Larger packets span several segments; an IPv4 frame holds at most 65535 bytes.
constexpr size_t MaxSegment = 65000;
constexpr uint8_t Fin = 0x01, Syn = 0x02, Push = 0x08, Ack = 0x10;

// High byte first, as the network headers want it; the pcap file's own fields go through
// `put32le`.
void put16be(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
void put32be(std::vector<uint8_t>& out, uint32_t value) {
    put16be(out, static_cast<uint16_t>(value >> 16));
    put16be(out, static_cast<uint16_t>(value));
}
void put32le(std::ostream& out, uint32_t value) {
    const char bytes[] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                          static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

// The Internet checksum of `bytes`, started from `sum`.
uint16_t checksum(const uint8_t* bytes, size_t size, uint32_t sum = 0) {
    // Bytes are added in pairs as big-endian words. A full segment has about 32,510 words of at
    // most 0xFFFF, roughly 2.1 billion in all, so the 32-bit sum cannot overflow.
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (size % 2 != 0) sum += uint32_t{bytes[size - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries are folded in by now: 0x1FFFE, for one, became 0xFFFF, whose complement is 0.
    return static_cast<uint16_t>(~sum);
}

// Writes Ethernet/IPv4/TCP frames between two loopback ends, keeping each connection's sequence numbers.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path) : _out(path, std::ios::binary) {
        if (!_out) throw std::runtime_error("cannot write " + path);
        // Readers learn the byte order of the file from how this number is stored, so all later
        // fields must be little-endian too.
        put32le(_out, 0xa1b2c3d4);
        const char version[] = {2, 0, 4, 0};
        _out.write(version, 4);
        put32le(_out, 0); // time zone
        put32le(_out, 0); // accuracy
        put32le(_out, 262144);
        put32le(_out, 1); // Ethernet
    }

    struct Connection {
        uint16_t clientPort;
        uint16_t serverPort;
        uint32_t next[2]; // the next sequence number of the client [0] and the server [1]
    };

    // A SYN takes up one sequence number though it carries no data. A client starting at
    // 0x10000000 therefore sends its first data byte as 0x10000001.
    void open(Connection& c) {
        _frame(c, true, Syn, {});
        c.next[0] += 1;
        _frame(c, false, Syn | Ack, {});
        c.next[1] += 1;
        _frame(c, true, Ack, {});
    }
    void data(Connection& c, bool fromClient, const std::vector<uint8_t>& bytes) {
        // 130,001 bytes become frames of 65,000, 65,000 and 1. Empty input writes no frame.
        for (size_t at = 0; at < bytes.size(); at += MaxSegment) {
            const size_t size = std::min(MaxSegment, bytes.size() - at);
            _frame(c, fromClient, Push | Ack, {bytes.data() + at, size});
            c.next[fromClient ? 0 : 1] += static_cast<uint32_t>(size);
        }
    }
    // A FIN also takes up one sequence number. The client is shown closing first, whichever end
    // really did.
    void close(Connection& c) {
        _frame(c, true, Fin | Ack, {});
        c.next[0] += 1;
        _frame(c, false, Fin | Ack, {});
        c.next[1] += 1;
        _frame(c, true, Ack, {});
    }

private:
    // Built from the inside out, because the IP header and the TCP pseudo header need the size of
    // the finished segment. The sequence numbers are only read here; the callers move them on.
    void _frame(const Connection& c, bool fromClient, uint8_t flags, std::span<const uint8_t> payload) {
        std::vector<uint8_t> tcp;
        put16be(tcp, fromClient ? c.clientPort : c.serverPort);
        put16be(tcp, fromClient ? c.serverPort : c.clientPort);
        put32be(tcp, c.next[fromClient ? 0 : 1]);
        // Acknowledges everything the other side has sent so far; the opening SYN has nothing to
        // acknowledge and carries 0.
        put32be(tcp, (flags & Ack) ? c.next[fromClient ? 1 : 0] : 0);
        // The header length in 32-bit words, in the upper half of the byte: 5 words are 20 bytes.
        tcp.push_back(5 << 4);
        tcp.push_back(flags);
        put16be(tcp, 65535); // window
        put16be(tcp, 0);     // checksum, below
        put16be(tcp, 0);     // urgent pointer
        tcp.insert(tcp.end(), payload.begin(), payload.end());
        // Pseudo header: both addresses 127.0.0.1, protocol 6, TCP length.
        const uint32_t pseudo = 2 * (0x7f00 + 0x0001) + 6 + static_cast<uint32_t>(tcp.size());
        // Must be summed while the checksum field still holds zero; the result is then put into
        // bytes 16 and 17.
        const uint16_t tcpSum = checksum(tcp.data(), tcp.size(), pseudo);
        tcp[16] = static_cast<uint8_t>(tcpSum >> 8);
        tcp[17] = static_cast<uint8_t>(tcpSum);

        std::vector<uint8_t> ip;
        ip.push_back(0x45);
        ip.push_back(0);
        // At most 20 + 20 + 65,000 = 65,040, which fits the 16-bit field.
        put16be(ip, static_cast<uint16_t>(20 + tcp.size()));
        put16be(ip, _ipId++);
        put16be(ip, 0x4000); // don't fragment
        ip.push_back(64);
        ip.push_back(6);
        put16be(ip, 0);
        put32be(ip, 0x7f000001);
        put32be(ip, 0x7f000001);
        // Covers the 20 header bytes alone, unlike the TCP sum.
        const uint16_t ipSum = checksum(ip.data(), ip.size());
        ip[10] = static_cast<uint8_t>(ipSum >> 8);
        ip[11] = static_cast<uint8_t>(ipSum);

        std::vector<uint8_t> ethernet(12, 0);
        put16be(ethernet, 0x0800);
        const auto size = static_cast<uint32_t>(ethernet.size() + ip.size() + tcp.size());
        // Each frame is stamped 100 microseconds after the last, so times show the order of frames
        // and not when the bytes moved.
        _microseconds += 100;
        put32le(_out, static_cast<uint32_t>(_microseconds / 1000000));
        put32le(_out, static_cast<uint32_t>(_microseconds % 1000000));
        // The stored length and the length on the wire, equal because no frame is cut.
        put32le(_out, size);
        put32le(_out, size);
        for (const auto* part : {&ethernet, &ip, &tcp})
            _out.write(reinterpret_cast<const char*>(part->data()), static_cast<std::streamsize>(part->size()));
    }

    std::ofstream _out;
    uint16_t _ipId = 1;
    uint64_t _microseconds = 1700000000ULL * 1000000;
};

} // namespace

// The returned index is what `record` takes; channels are never removed, so it stays valid.
size_t PacketCapture::addChannel(Channel channel) {
    std::lock_guard lock(_mutex);
    _channels.push_back(channel);
    return _channels.size() - 1;
}

void PacketCapture::record(size_t channel, bool fromClient, const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    std::lock_guard lock(_mutex);
    // Copies the bytes, so the caller may reuse its buffer at once.
    _chunks.push_back(Chunk{channel, fromClient, std::vector<uint8_t>(bytes, bytes + size)});
}

void PacketCapture::beginSend() {
    std::lock_guard lock(_mutex);
    ++_sending;
}

void PacketCapture::endSend() {
    {
        std::lock_guard lock(_mutex);
        --_sending;
    }
    _sent.notify_all();
}

// The lock is held until the file is done, so the chunks cannot change meanwhile and other
// threads' recording waits.
void PacketCapture::writePcap(const std::string& path, std::chrono::milliseconds sendLimit) const {
    std::unique_lock lock(_mutex);
    // Comes before the writer is made, so a timeout leaves any file at `path` untouched.
    if (!_sent.wait_for(lock, sendLimit, [this] { return _sending == 0; }))
        throw std::runtime_error("a send was still under way when the capture was written");
    PcapWriter writer(path);
    std::vector<PcapWriter::Connection> connections;
    for (size_t i = 0; i < _channels.size(); ++i) {
        // Gives each direction its own range, easy to tell apart: the first channel starts at
        // 0x10000000 and 0x11000000, the second at 0x20000000 and 0x21000000.
        const auto isn = static_cast<uint32_t>(0x10000000 * (i + 1));
        connections.push_back({_channels[i].clientPort, _channels[i].serverPort, {isn, isn + 0x01000000}});
    }
    std::vector<bool> opened(_channels.size(), false);
    // Bytes of one direction of one channel that do not yet make a whole packet.
    std::map<std::pair<size_t, bool>, std::vector<uint8_t>> pending;

    for (const auto& chunk : _chunks) {
        auto& connection = connections.at(chunk.channel);
        // Opened at its first chunk, so a channel that carried nothing has no frames.
        if (!opened[chunk.channel]) {
            writer.open(connection);
            opened[chunk.channel] = true;
        }
        auto& bytes = pending[{chunk.channel, chunk.fromClient}];
        bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
        // A packet begins with its little-endian length, which counts the 8 header bytes too. If 8
        // bytes arrive with length 12, they wait here until the next 4 come, and all 12 go out
        // together.
        while (bytes.size() >= 8) {
            const uint32_t length =
                uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
            // A length of 0 taken as it stands would erase nothing and keep the loop running for
            // ever.
            const size_t take = length < 8 ? bytes.size() : length; // a broken length: leave the rest to the reader
            if (bytes.size() < take) break;
            writer.data(connection, chunk.fromClient,
                        std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take)));
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }
    // A received packet cut short is one the library stopped reading when it closed the channel: the rest was on
    // the wire and is no part of what passed. A sent one cut short stays, for the reader to flag.
    for (const auto& [key, bytes] : pending) {
        const bool fromClient = key.second;
        // Written after all whole packets, but still with the right sequence number, as nothing of
        // that direction follows.
        if (!bytes.empty() && fromClient) writer.data(connections.at(key.first), key.second, bytes);
    }
    for (size_t i = 0; i < connections.size(); ++i) {
        if (opened[i]) writer.close(connections[i]);
    }
}

int64_t CapturingTransport::send(const uint8_t* data, uint32_t length) {
    _capture->beginSend();
    // Set up before the send, so that `endSend` runs after `record`, and also when the inner send
    // throws. Otherwise `writePcap` would wait for its full limit and then throw.
    const zun::ScopeGuard sent([this] { _capture->endSend(); });
    const int64_t count = _inner->send(data, length);
    // After a partial send only the bytes that were accepted are recorded.
    if (count > 0) _capture->record(_channel, true, data, static_cast<size_t>(count));
    return count;
}

int64_t CapturingTransport::receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) {
    const int64_t count = _inner->receive(buffer, length, recorder);
    // Recorded after the call, when the buffer is filled, and only as far as it was filled.
    if (count > 0) _capture->record(_channel, false, buffer, static_cast<size_t>(count));
    return count;
}

int64_t CapturingTransport::receiveSome(uint8_t* buffer, uint32_t capacity) {
    const int64_t count = _inner->receiveSome(buffer, capacity);
    if (count > 0) _capture->record(_channel, false, buffer, static_cast<size_t>(count));
    return count;
}

} // namespace kavro_test
