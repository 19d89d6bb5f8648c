#pragma once

#include "connection/ConnectionServiceImpl.h"
#include "connection/ConnectionServiceWrapper.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "disk/DownloadFile.h"
#include "disk/ResponseFileWriter.h"
#include "foundation/CameraRecords.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/IPPTObjectInfo.h"
#include "foundation/SettingType.h"
#include "queue/ptp/IPPTOperation.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The fixed handle with which the tether program addresses the object the camera announced last.
inline constexpr uint32_t TransferObjectHandle = 0x12345678;

// Runs one PTP operation on `connection` at once, on the calling thread, and returns its result; with `writer`, the
// received bytes go to it instead of the result.
std::shared_ptr<libkavro::IPPTOperationResult>
runOperation(const std::shared_ptr<libkavro::ConnectionServiceImpl>& connection, libkavro::IPPTOpCode code,
             std::vector<uint32_t> parameters, std::shared_ptr<libkavro::ResponseFileWriter> writer = nullptr);

// Whether an operation counts as done: SUCCESS or OBSOLETE.
bool operationSucceeded(const libkavro::QCommandResult& result);

// The tether service's own road to the camera: single PTP operations on the current vendor-PTP connection, their
// answers turned into what the service reports. Every operation runs synchronously on the calling thread; without a
// vendor-PTP connection, or when the camera's answer does not fit, the result is empty (no value, or false).
//
// Thread-safety: no state besides the connection source; any thread may call any operation. Each transaction takes
// the transport's request lock inside the library, so it waits while another thread holds it (an image transfer).
class CameraAccess {
public:
    // Gives the current connection of the library, or null.
    using ConnectionSource = std::function<std::shared_ptr<libkavro::ConnectionServiceImpl>()>;

    explicit CameraAccess(ConnectionSource connectionSource);
    // On the library's current connection.
    explicit CameraAccess(std::shared_ptr<libkavro::ConnectionServiceWrapper> connectionService);

    // ISO as decimal text, from property 0xD610.
    std::optional<std::string> getSensitivity();
    // The f-number text of property 0xD60E; none for the ORVAN5 family.
    std::optional<std::string> getAperture();
    // The exposure-time text of property 0xD60C, "B" or "T" in the bulb programs.
    std::optional<std::string> getExposureTime();
    // A setting read through the library's setting service; none when it gives no setting result or does not answer
    // within `libkavroAnswerTimeout()`.
    std::optional<libkavro::SettingResult> getSetting(libkavro::SettingType type);
    // Bulb time in seconds, from property 0xD628.
    std::optional<uint32_t> getBulbTimeSeconds();
    // The announced object's info (GetObjectInfo on TransferObjectHandle). With `noneWaits`, it is set when the
    // camera answered that it holds no object for the program (InvalidObjectHandle), which is no failure. With
    // `refused`, it is set when the camera itself refused the info (see `refusedByCamera`).
    std::optional<libkavro::IPPTObjectInfo> getObjectInfo(bool* noneWaits = nullptr, bool* refused = nullptr);
    // Tells the camera the transfer is over (0x9007); true only when the camera took it (answered OK).
    bool endRequestObjectTransfer();
    // Closes the camera's PTP session (CloseSession), the vendor session with it; true when the camera answered OK.
    bool closeSession();
    // Up to `count` bytes of the announced object from `offset` on (GetPartialObject), in memory: the one road by which
    // an object comes down, piece by piece into the file its caller claimed (see `ImageTransfer`). None when the
    // transaction failed (`cameraAnswered` then says whether the camera itself refused it, or the transport gave up).
    std::optional<std::vector<uint8_t>> readObjectPiece(uint32_t offset, uint32_t count,
                                                        bool* cameraAnswered = nullptr);
    // Whether a failed operation was the camera's own refusal rather than a transport that gave up: a camera's answer
    // other than GeneralError, which the Windows transport uses for every exchange that failed.
    static bool refusedByCamera(const libkavro::IPPTOperationResult& result);

    // The current connection when it is the vendor-PTP one; null otherwise.
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> currentConnection() const;

    static bool isOrvan5Camera(const std::shared_ptr<libkavro::IPPTConnectionServiceImpl>& connection);
    static bool isEppnCamera(const std::shared_ptr<libkavro::IPPTConnectionServiceImpl>& connection);

private:
    // A 4-byte device property value; no value for any other answer.
    std::optional<uint32_t> _readProperty(libkavro::IPPTPropCode code);

    ConnectionSource _connectionSource;
};
