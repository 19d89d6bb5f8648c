#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ImageCaptureCore.h"
#include "queue/ptp/USBCameraDelegate.h"
#include "usb/MakerUSBVendorID.h"

class MacUSBCameraDelegate;

// The bridge between the macOS USB transport and ImageCaptureCore: delegate of the device browser and of the
// camera device. It filters the devices that appear (cameras of the maker that take PTP commands), opens the
// camera's session, turns each request of the transport into a PTP command container, and hands completions,
// session reports and events back to the transport.
//
// Guarantees:
// - Arrivals, removals and events reach the transport on a global-queue thread each, never on the main thread;
//   the bridge stays alive until such a work item has run. Completions and session reports reach it directly on
//   the main thread.
// - Each command carries the transport's attempt serial in its context, and its completion returns it, so the
//   transport can tell a late answer from the one it waits for.
// - A command when no session is open completes at once with response code 0; a session that closes, or fails to
//   open, is reported to the transport.
//
// Threads: `openSession`, `sendPTPRequest` and every framework callback run on the main thread; `startBrowsing`
// on the thread that starts the transport. The transport may end on any thread, also on one that is reporting
// to it (the report's own hold on it is the last). `_cameraMutex` guards `_camera` (the property is atomic) and is a
// leaf.
class ImgCCObjC final : public ICDeviceBrowserDelegate,
                        public ICCameraDeviceDelegate,
                        public ICPTPCommandDelegate,
                        public std::enable_shared_from_this<ImgCCObjC> {
public:
    static std::shared_ptr<ImgCCObjC> create() { return std::shared_ptr<ImgCCObjC>(new ImgCCObjC()); }

    // `transport` is the owner of this bridge, always held by a shared pointer.
    void setup(std::weak_ptr<MacUSBCameraDelegate> transport);
    void startBrowsing();
    void stopBrowsing();
    void cleanUpImgCC();
    // `handle` is the camera device of a Camera record this bridge reported.
    void openSession(void* handle);
    void sendPTPRequest(uint16_t operationCode, const std::vector<uint32_t>& parameters,
                        std::vector<uint8_t> dataToSend, uint64_t attemptSerial);

    std::shared_ptr<ICCameraDevice> camera() const;
    void setCamera(std::shared_ptr<ICCameraDevice> camera);
    void log(const std::string& text) const;

    // The uuid of a Camera record: the USB location id read as a signed 32-bit integer, in decimal.
    static std::string uuidOf(const ICDevice& device);

    // ICDeviceBrowserDelegate
    void deviceBrowserDidAddDevice(ICDeviceBrowser& browser, std::shared_ptr<ICDevice> device,
                                   bool moreComing) override;
    void deviceBrowserDidRemoveDevice(ICDeviceBrowser& browser, std::shared_ptr<ICDevice> device,
                                      bool moreGoing) override;
    // ICCameraDeviceDelegate
    void didRemoveDevice(ICDevice& device) override;
    void deviceDidOpenSessionWithError(ICDevice& device, NSErrorPtr error) override;
    void deviceDidBecomeReady(ICDevice& device) override;
    void deviceDidBecomeReadyWithCompleteContentCatalog(ICCameraDevice& camera) override;
    void deviceDidCloseSessionWithError(ICDevice& device, NSErrorPtr error) override;
    void deviceDidEncounterError(ICDevice& device, NSErrorPtr error) override;
    void cameraDeviceDidReceivePTPEvent(ICCameraDevice& camera, NSDataPtr eventData) override;
    void deviceDidReceiveCustomNotification(ICDevice& device, const std::map<std::string, std::string>& info,
                                            NSDataPtr data) override;
    // ICPTPCommandDelegate
    void didSendPTPCommand(NSDataPtr command, NSDataPtr inData, NSDataPtr response, NSErrorPtr error,
                           std::shared_ptr<void> contextInfo) override;

private:
    ImgCCObjC() = default;

    // The transport that owns the bridge, held weakly: each report locks it, so the transport lives until the
    // report returns even when its last other owner lets go meanwhile on another thread, and work still queued
    // once it has ended finds nothing to call. Written once by `setup`, before browsing starts.
    std::weak_ptr<MacUSBCameraDelegate> _parent;
    std::shared_ptr<ICDeviceBrowser> _deviceBrowser;
    mutable std::mutex _cameraMutex; // guards `_camera`; a leaf
    std::shared_ptr<ICCameraDevice> _camera;
};
