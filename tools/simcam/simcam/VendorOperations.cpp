#include "simcam/VendorOperations.h"

#include <algorithm>

namespace simcam {

namespace {

constexpr size_t LensParametersSize = 101;

Reply vendorSession(CameraState& state, const Request& request, bool open) {
    if (request.param(0) != VendorSessionParameter) return Reply::error(rc::InvalidParameter);
    state.vendorSessionOpen = open;
    return Reply::ok();
}

Reply scripted(const CameraState& state, uint16_t code, std::vector<uint8_t> fallback) {
    const auto found = state.vendorData.find(code);
    return Reply::withData(DataIn::bytes(found != state.vendorData.end() ? found->second : std::move(fallback)));
}

} // namespace

std::vector<uint8_t> credentialsDataset(size_t flagOffset, bool flag, const std::string& first,
                                        const std::string& second, const std::string& extra) {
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
    camera.registerOperation({vop::KaGetCredentials, false, true, [](CameraState& state, const Request&) {
                                  return scripted(state, vop::KaGetCredentials,
                                                  credentialsDataset(2, false, "SimCam", "simcam-wifi", ""));
                              }});
}

} // namespace simcam
