// Whatever a host sends on the simulated camera's command channel, the packet reader returns packets within the
// framing's limit and never more bytes than arrived, and ends on a broken length or the channel's end.
#include "simcam/PtpIpWire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace simcam::ptpip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Well within a local socket's buffer, so that the whole input is written before the first read.
    size = std::min<size_t>(size, 64 * 1024);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    const simcam::TcpSocket camera(ends[0]);
    {
        const simcam::TcpSocket host(ends[1]);
        if (!host.writeAll(data, size)) std::abort();
    }
    PacketReader reader(camera);
    std::string error;
    size_t read = 0;
    while (const auto packet = reader.read(error)) {
        if (packet->body.size() > MaxPacketLength - HeaderSize) std::abort();
        read += HeaderSize + packet->body.size();
        if (read > size) std::abort();
    }
    return 0;
}
