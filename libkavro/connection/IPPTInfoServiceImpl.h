#pragma once

#include "connection/InfoServiceImpl.h"
#include "foundation/CoalescedRequests.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/LibraryMutex.h"
#include "queue/ptp/IPPTOperation.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace libkavro {

class IPPTConnectionServiceImpl;
class QueueServiceImpl;

// Bytes of the lens-parameter response that the service keeps.
inline constexpr size_t LensParametersSize = 101;
// Bytes of the fixed credentials block before the trailing PTP string.
inline constexpr size_t CredentialsBlockSize = 100;
// Bytes of a firmware image's header, which the camera checks before it takes the image.
inline constexpr size_t FirmwareHeaderSize = 100;

// The camera's verdict on a firmware header (the one parameter of a refused check, compared on its low 16 bits)
// as a result code; a status without a row counts as UNKNOWN_ERROR.
extern const std::unordered_map<uint16_t, ResultCode> uploadStatusToResponseCode;

// The device-info service of a vendor-PTP connection: battery level, remaining images, a fresh device info,
// the network credentials and the lens parameters, each read with one PTP operation on the connection's task
// queue.
//
// Guarantees:
// - Every read answers its callback exactly once: at once on the calling thread when nothing could be queued
//   (connection or task queue gone, a required callback missing), otherwise from the operation's completion on a
//   detached thread of its own — also when the queue is stopped and dropped before the operation ran
//   (OPERATION_FAILED).
// - The completion handlers hold the service and its connection weakly; the device-info read answers even when
//   the service is gone.
// - The credentials never reach a log line or a protocol recording.
// - The model details and the feature set are fixed by the constructor; later device-info reads change neither.
//
// Threads: reads may start on any thread. The lens record is written by the lens read's handler and read by the
// setting service under `_lensMutex`.
class IPPTInfoServiceImpl : public InfoServiceImpl, public std::enable_shared_from_this<IPPTInfoServiceImpl> {
public:
    // Throws std::invalid_argument "IPPTInfoServiceImpl needs ToolService in constructor!" without a tool service.
    IPPTInfoServiceImpl(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                        const std::shared_ptr<QueueServiceImpl>& queueService,
                        const std::shared_ptr<ToolService>& toolService, const std::string& cameraName);

    // REMAINING_VIDEO_TIME: OPERATION_NOT_SUPPORTED at once; REMAINING_IMAGES: the remaining images; anything
    // else: the battery level.
    std::shared_ptr<Task> getInfo(InfoType type, Priority priority, std::shared_ptr<ResultCallback> callback) override;
    // Reads the device info again; a dataset of 8 bytes or more that parses replaces the connection's and fires
    // DEVICE_INFO_CHANGED. The callback may be empty.
    virtual std::shared_ptr<Task> getDeviceInfo(std::shared_ptr<ResultCallback> callback);
    std::shared_ptr<Task> getWifiCredentials(std::shared_ptr<ResultCallback> callback) override;
    // Reads the lens parameters into the lens record; reports to nobody.
    std::shared_ptr<Task> syncLensInformation();
    // Reads the device info (GetDeviceInfo) or the lens (GetLensParameter) again, as `getDeviceInfo(nullptr)` and
    // `syncLensInformation` do, for the connect and the camera's change events: merged per operation (see
    // CoalescedRequests), so a flood of changes queues one read and one more after it. Other codes are ignored.
    void refresh(IPPTOpCode code);
    // Sends the firmware image at `path` as one HIGH task: its header for the camera's check, then the whole
    // file. One upload at a time: a second start while one runs is logged and returns an empty task, and so does
    // a start without a callback. Otherwise the callback hears exactly one final update: ERROR with
    // OPERATION_FAILED and a text at once when nothing could be queued; else, on the task-queue worker after
    // IN_PROGRESS updates of the image transfer, SUCCESS 100 only when the camera took the header and the whole
    // image, or ERROR with the code of what failed (the camera's verdict on the header, mapped). The service is
    // kept alive until that update.
    std::shared_ptr<Task> uploadFirmware(const std::string& path, const std::string& version,
                                         std::shared_ptr<ProgressCallback> callback) override;

    uint8_t getCurrentApertureStep();
    uint32_t getCurrentApertureExtrema();

private:
    virtual std::shared_ptr<Task> getBatteryLevel(Priority priority, std::shared_ptr<ResultCallback> callback);
    virtual std::shared_ptr<Task> getRemainingImages(Priority priority, std::shared_ptr<ResultCallback> callback);

    using Handler = std::function<void(const IPPTOperationResult&)>;
    // Builds the operation on the connection, installs `handler` as its detached completion and queues it as a
    // task of `priority`. Empty when the connection or the queue is gone.
    std::shared_ptr<Task> _queueOperation(IPPTOpCode code, std::vector<uint32_t> arguments, Priority priority,
                                          Handler handler, bool secret = false);
    std::shared_ptr<Task> _queueOperation(IPPTOpCode code, Priority priority, Handler handler, bool secret = false);
    void _computeSupportedFeatures();
    // The lens read; `answered`, when set, runs once its answer is stored (or refused).
    std::shared_ptr<Task> _queueLensRead(std::function<void()> answered);
    static void _storeLensParameters(const std::weak_ptr<IPPTInfoServiceImpl>& weakService,
                                     const IPPTOperationResult& result);

    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    std::array<uint8_t, LensParametersSize> _lensParameters{};
    LibraryMutex _lensMutex; // guards `_lensParameters`; a leaf lock
    using Rereads = CoalescedRequests<IPPTOpCode>;
    Rereads _rereads; // the reads camera events asked for

protected:
    // True while a firmware upload runs.
    std::atomic<bool> _firmwareUploadRunning{false};
};

} // namespace libkavro
