#pragma once

#include "queue/USBCameraDelegate.h"

// The Windows program's USB transport until the one over Windows Portable Devices exists: it finds no camera.
// Browsing reports nothing, `connect` fails, and `sendRequest` fails at once the way the platform's transport reports
// a device exchange that cannot be made (UNKNOWN_ERROR, response 0x2002, no data), so the core and the library run
// exactly as they do with no camera attached.
//
// Thread-safety: every call may come from any thread; none blocks.
class NoCameraTransport final : public libkavro::USBCameraDelegate {
public:
    void startBrowsing() override {}
    void stopBrowsing() override {}
    libkavro::USBPTPResponse sendRequest(uint32_t opcode, std::vector<uint32_t> params, std::vector<uint8_t> payload,
                                         std::shared_ptr<libkavro::ResponseFileWriter> writer) override;
    libkavro::Result connect() override;
    libkavro::Result disconnect() override;
};
