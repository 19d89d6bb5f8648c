/*
 * Implements the vendor operations as functions over the CameraState and registers them on a
 * Camera. The credentials and lens handlers go through scripted, which prefers bytes a test has
 * put into the state over a built-in default. The firmware upload spans two requests, and a flag
 * in the state carries the progress from the first to the second.
 */
#include "simcam/VendorOperations.h"

#include "simbus/Bytes.h"
#include "simcam/Md5Text.h"

#include <algorithm>
#include <cstdio>

namespace simcam {

namespace {

constexpr size_t LensParametersSize = 101;

// Serves both the opening and the closing operation, with `open` as the state to set. Repeating
// either one succeeds and changes nothing.
Reply vendorSession(CameraState& state, const Request& request, bool open) {
    if (request.param(0) != VendorSessionParameter) return Reply::error(rc::InvalidParameter);
    state.vendorSessionOpen = open;
    return Reply::ok();
}

// A scripted entry is copied, not used up, so later requests get the same answer. An entry that is
// empty still counts and replaces the fallback.
Reply scripted(const CameraState& state, uint16_t code, std::vector<uint8_t> fallback) {
    const auto found = state.vendorData.find(code);
    return Reply::withData(DataIn::bytes(found != state.vendorData.end() ? found->second : std::move(fallback)));
}

constexpr size_t FirmwareHeaderSize = 100;

// Phase 0 checks the header, phase 1 takes the image; both carry the whole file's size.
Reply firmwareUpdate(CameraState& state, const Request& request) {
    const uint32_t size = request.param(1);
    if (request.param(0) == 0) {
        // A new phase 0 cancels a header taken earlier, so if this one is refused, phase 1 is
        // refused too.
        state.firmwareHeaderTaken = false;
        // The scripted refusal comes before the size checks, so a test sees its own code whatever
        // header was sent.
        if (state.firmwareRefusal) return Reply::error(rc::GeneralError, {*state.firmwareRefusal});
        if (request.dataOut.size() != FirmwareHeaderSize || size < FirmwareHeaderSize)
            return Reply::error(rc::InvalidParameter);
        state.firmwareHeaderTaken = true;
        return Reply::ok();
    }
    // A refusal here leaves the flag set, so the host can send phase 1 again without repeating the
    // header.
    if (request.param(0) != 1 || !state.firmwareHeaderTaken || request.dataOut.size() != size)
        return Reply::error(rc::InvalidParameter);
    // One header admits one image; another upload has to start from phase 0.
    state.firmwareHeaderTaken = false;
    state.firmwareImageMd5s.push_back(Md5Text::of(request.dataOut));
    return Reply::ok();
}

} // namespace

std::vector<uint8_t> credentialsDataset(size_t flagOffset, bool flag, const std::string& first,
                                        const std::string& second, const std::string& extra) {
    // The texts fill bytes 4 to 35 and 36 to 99. Shorter ones are padded with zeros and longer
    // ones cut, so a text that fills its field has no zero after it. The flag is written first, so
    // `flagOffset` must stay below 4 to keep clear of them.
    std::vector<uint8_t> block(100, 0);
    block[flagOffset] = flag ? 1 : 0;
    std::copy_n(first.begin(), std::min<size_t>(first.size(), 32), block.begin() + 4);
    std::copy_n(second.begin(), std::min<size_t>(second.size(), 64), block.begin() + 36);
    ByteWriter writer;
    writer.bytes(block).string(extra);
    return writer.take();
}

void registerVendorOperations(Camera& camera) {
    camera.registerOperation({vop::KAOpenSession, false, true, [](CameraState& state, const Request& request) {
                                  return vendorSession(state, request, true);
                              }});
    camera.registerOperation({vop::KACloseSession, false, true, [](CameraState& state, const Request& request) {
                                  return vendorSession(state, request, false);
                              }});
    camera.registerOperation(
        {vop::KAKeepSessionActive, false, true, [](CameraState&, const Request&) { return Reply::ok(); }});
    camera.registerOperation({vop::GetLensParameter, false, true, [](CameraState& state, const Request&) {
                                  return scripted(state, vop::GetLensParameter,
                                                  std::vector<uint8_t>(LensParametersSize, 0));
                              }});
    camera.registerOperation({vop::KaGetWifiCredentials, false, true, [](CameraState& state, const Request&) {
                                  return scripted(state, vop::KaGetWifiCredentials,
                                                  credentialsDataset(1, false, "SimCam", "simcam-wifi", ""));
                              }});
    // The only entry here with the first flag set, as its handler is the one that reads
    // request.dataOut.
    camera.registerOperation({vop::KAFirmwareUpdate, true, true, firmwareUpdate});
    camera.registerOperation({vop::KaGetCredentials, false, true, [](CameraState& state, const Request&) {
                                  return scripted(state, vop::KaGetCredentials,
                                                  credentialsDataset(2, false, "SimCam", "simcam-wifi", ""));
                              }});
}

} // namespace simcam
