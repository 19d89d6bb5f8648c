/*
 * Turns captured traffic into text that tests can compare, by running tshark on a pcap file and
 * parsing its tab-separated lines. A live capture is first written to a temporary file and then
 * takes the same path. Numbers are brought to decimal on the way, the form `packet` gives expected
 * values, so both sides compare as strings.
 */
#include "support/PtpIpDissection.h"

#include "support/PacketCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"

#include <sstream>

namespace kavro_test {

Decoded packet(int type, int code, int64_t transactionId) {
    auto text = [](int64_t value) { return value < 0 ? std::string() : std::to_string(value); };
    return {text(type), text(code), text(transactionId)};
}

namespace {

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
    // getline yields no field after a final separator. Without this, a line whose last column is
    // empty would have 9 fields and be taken for an unexpected one.
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// tshark prints numbers in decimal or hexadecimal, as the field is declared.
std::string number(const std::string& field) {
    // Base 0 follows the prefix: "0x1001" becomes "4097", and "7" stays "7".
    return field.empty() ? field : std::to_string(std::stoull(field, nullptr, 0));
}

} // namespace

Dissection dissect(const std::string& pcap, uint16_t port) {
    const std::string output = commandOutput(
        "tshark -r " + shellQuoted(pcap) + " -d tcp.port==" + std::to_string(port) +
        ",ptpip -Y 'ptpip || _ws.malformed || _ws.expert.severity >= 0x00600000' -T fields -E separator=/t -E "
        "occurrence=f"
        " -e frame.number -e tcp.stream -e ptpip.pktType -e ptpip.opcode -e ptpip.respcode -e ptpip.eventcode"
        " -e ptpip.transactionID -e _ws.malformed -e _ws.expert.message -e _ws.expert.severity");
    Dissection dissection;
    std::stringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto f = split(line, '\t');
        if (f.size() != 10) {
            dissection.problems.push_back("unexpected tshark line: " + line);
            continue;
        }
        const bool severe = !f[9].empty() && std::stoul(f[9], nullptr, 0) >= 0x00600000;
        if (!f[7].empty() || severe) dissection.problems.push_back("frame " + f[0] + ": " + f[8]);
        // The filter also lets through frames that merely have a problem; without a packet type
        // they add nothing to a stream.
        if (f[2].empty()) continue;
        const std::string code = !f[3].empty() ? f[3] : !f[4].empty() ? f[4] : f[5];
        dissection.streams[std::stoi(f[1])].push_back({number(f[2]), number(code), number(f[6])});
    }
    return dissection;
}

Dissection dissect(const PacketCapture& capture, uint16_t port) {
    const TempDir folder;
    const std::string pcap = (folder / "session.pcap").string();
    capture.writePcap(pcap);
    return dissect(pcap, port);
}

} // namespace kavro_test
