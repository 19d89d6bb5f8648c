/*
 * Puts a host-facing core in front of one TetherService: requests are passed straight on, with the
 * id narrowed from long to int. The work of its own lies in the constructor, which prepares the
 * cache folder, builds the library on it and hands both to the service along with the transport.
 * The factory at the end returns the class through its abstract base, so callers depend only on
 * that interface.
 */
#include "TetherServiceCore.h"

#include "CacheRoot.h"
#include "SetupLibkavro.h"
#include "TetherService.h"

namespace {

class TetherServiceCore final : public TetherCore {
public:
    TetherServiceCore(std::shared_ptr<libkavro::USBCameraDelegate> transport, const libkavro::HeldFolder& cacheFolder,
                      bool pollSettings)
        : _cache(std::make_shared<CacheRoot>(cacheFolder)) {
        // Before the library touches the folder: one program at a time, and its leftovers are then its own.
        _cache->claimForThisProgram();
        _cache->removeLeftovers();
        // The transport is passed as a copy here because the next line moves it into the service;
        // the library and the service then share the one object.
        const auto wrapper = setupLibkavro(transport, cacheFolder);
        _service = std::make_unique<TetherService>(wrapper, std::move(transport), _cache, pollSettings);
    }

    void startBrowsing() override { _service->startBrowsing(); }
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
    void idle() override { _service->idle(); }

private:
    // Declared before `_service`, so it is destroyed after it: the service's destructor still
    // finds the folder claimed while it ends its threads.
    std::shared_ptr<CacheRoot> _cache; // held, and with it the folder's claim, for the life of the process
    std::unique_ptr<TetherService> _service;
};

} // namespace

std::unique_ptr<TetherCore> makeTetherServiceCore(std::shared_ptr<libkavro::USBCameraDelegate> transport,
                                                  const libkavro::HeldFolder& cacheFolder, bool pollSettings) {
    return std::make_unique<TetherServiceCore>(std::move(transport), cacheFolder, pollSettings);
}
