#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kavro_test {

class PacketCapture;

// One PTP/IP packet as Wireshark's dissector (tshark) shows it; absent fields are empty.
struct Decoded {
    std::string type;
    std::string code; // operation, response or event code
    std::string transactionId;

    friend bool operator==(const Decoded&, const Decoded&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Decoded& d) {
        return out << "{" << d.type << ", " << d.code << ", " << d.transactionId << "}";
    }
};

// The expected form of a packet; a negative value stands for an absent field.
Decoded packet(int type, int code = -1, int64_t transactionId = -1);

// A capture as tshark decodes it: the PTP/IP packets of each TCP stream, in order, and every malformed frame or
// expert note of warning level and above.
struct Dissection {
    std::map<int, std::vector<Decoded>> streams;
    std::vector<std::string> problems;
};

// Runs tshark on the pcap file, reading TCP `port` as PTP/IP.
Dissection dissect(const std::string& pcap, uint16_t port);
// The capture so far, written to a pcap file in a folder of its own (removed afterwards) and read as above.
Dissection dissect(const PacketCapture& capture, uint16_t port);

} // namespace kavro_test
