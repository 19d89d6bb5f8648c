/*
 * Adapts the tether service to the core interface. Construction builds the USB delegate, then the
 * library on it, then the service over both; after that each request is passed straight through on
 * the caller's thread. Nothing is caught here, so an exception from the construction or from a
 * request reaches the caller.
 */
#include "TetherServiceCore.h"

#include "MacUSBCameraDelegate.h"
#include "SetupLibkavro.h"
#include "TetherService.h"

namespace {

class TetherServiceCore final : public TetherCore {
public:
    explicit TetherServiceCore(const std::string& cacheFolder) {
        const auto delegate = std::make_shared<MacUSBCameraDelegate>();
        const auto wrapper = setupLibkavro(delegate, cacheFolder);
        _service = std::make_unique<TetherService>(wrapper, delegate, cacheFolder, false);
    }

    void startBrowsing() override { _service->startBrowsing(); }
    // An id taken from a host frame starts as an int32, so narrowing it from long to int loses
    // nothing. The data element stays the caller's and may be null.
    void listDevices(long id, const DoDozOR* data) override { _service->listDevices(static_cast<int>(id), data); }
    void connectDevice(long id, const DoDozOR* data) override { _service->connectDevice(static_cast<int>(id), data); }
    void disconnectDevice(long id, const DoDozOR* data) override {
        _service->disconnectDevice(static_cast<int>(id), data);
    }
    void getDeviceInfo(long id, const DoDozOR* data) override { _service->getDeviceInfo(static_cast<int>(id), data); }
    void doCapture(long id, const DoDozOR* data) override { _service->doCapture(static_cast<int>(id), data); }
    void getCameraSettings(long id, const DoDozOR* data) override {
        _service->getCameraSettings(static_cast<int>(id), data);
    }
    void shutdown() override { _service->shutdown(); }

private:
    std::unique_ptr<TetherService> _service;
};

} // namespace

std::unique_ptr<TetherCore> makeTetherServiceCore(const std::string& cacheFolder) {
    return std::make_unique<TetherServiceCore>(cacheFolder);
}
