#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simbus/Container.h"
#include "simcam/Codes.h"
#include "simcam/Model.h"

namespace simcam {

// One transaction as a handler sees it.
struct Request {
    uint16_t code = 0;
    uint32_t transactionId = 0;
    std::vector<uint32_t> params;
    std::vector<uint8_t> dataOut;

    // Absent parameters read as 0, as PTP has it.
    uint32_t param(size_t index) const { return index < params.size() ? params[index] : 0; }
};

// The data-in phase of a reply: `size` bytes that `fill` produces chunk by chunk, so that an object is
// streamed and never held whole. `fill(offset, out)` writes bytes [offset, offset + out.size()).
struct DataIn {
    uint64_t size = 0;
    std::function<void(uint64_t offset, std::span<uint8_t> out)> fill;

    static DataIn bytes(std::vector<uint8_t> data);
    static DataIn seeded(uint64_t seed, uint64_t firstByte, uint64_t size);
    // Bytes [firstByte, firstByte + size) of the object, its head included.
    static DataIn object(const ObjectEntry& object, uint64_t firstByte, uint64_t size);
};

struct Reply {
    uint16_t code = rc::OK;
    std::vector<uint32_t> params;
    std::optional<DataIn> data;

    static Reply ok(std::vector<uint32_t> params = {}) { return Reply{rc::OK, std::move(params), std::nullopt}; }
    static Reply error(uint16_t code, std::vector<uint32_t> params = {}) {
        return Reply{code, std::move(params), std::nullopt};
    }
    static Reply withData(DataIn data, std::vector<uint32_t> params = {}) {
        return Reply{rc::OK, std::move(params), std::move(data)};
    }
};

class OperationTable;

// The handle through which a tethering host addresses the object the camera announced with
// RequestObjectTransfer: the oldest announced one that has not been retired.
constexpr uint32_t TransferObjectHandle = 0x12345678;

// What a capture makes (see CaptureOperations.h).
struct CaptureScript {
    enum class FileFormat {
        JPG,
        DNG,
        DNG_JPG, // a DNG and then a JPG per shot
    };
    FileFormat fileFormat = FileFormat::JPG;
    // Objects the next shots make, oldest first, their format and name as given; when none are left, shots make
    // objects named "IMG_<number>.JPG" or ".DNG" of `size` bytes with the number as seed.
    std::deque<ObjectEntry> nextObjects;
    uint64_t size = 4096;
    // Shots a continuous release (stage 12, then 13) makes.
    unsigned burstLength = 3;
    // State of the sequence: the next generated number, and whether continuous shooting was started.
    uint32_t nextNumber = 1;
    bool continuousStarted = false;
};

// What the camera knows, as its handlers read and change it. Handlers run under the camera's lock, so they
// touch it freely but must not call back into the Camera.
struct CameraState {
    DeviceInfo deviceInfo;
    std::map<uint16_t, PropertyDesc> properties;
    std::vector<StorageInfo> storages;
    std::map<uint32_t, ObjectEntry> objects;
    std::optional<uint32_t> sessionId;
    // The vendor session (KAOpenSession), and the datasets vendor operations answer, by operation code.
    bool vendorSessionOpen = false;
    std::map<uint16_t, std::vector<uint8_t>> vendorData;
    // Firmware upload (KAFirmwareUpdate): when set, header checks are refused with this status as the one
    // response parameter; whether the last header was taken; the MD5 (32 lower-case hex digits) of every image
    // taken, in order.
    std::optional<uint32_t> firmwareRefusal;
    bool firmwareHeaderTaken = false;
    std::vector<std::string> firmwareImageMd5s;
    // Events a handler raises; the camera sends them after the transaction's response.
    std::vector<Container> pendingEvents;
    const OperationTable* operations = nullptr;
    CaptureScript capture;
    // Handles announced with RequestObjectTransfer and not yet retired, oldest first.
    std::deque<uint32_t> announced;
    // Advanced by the camera before every handler runs and every change from outside (update, addObject): a handler
    // that finds it exactly one above the value it saw on its previous run knows that nothing else touched the state
    // in between, and may reuse what it learnt then.
    uint64_t version = 0;

    // The object of `handle`; TransferObjectHandle stands for the oldest announced one. Null when there is none.
    const ObjectEntry* findObject(uint32_t handle) const;
    void queueEvent(uint16_t code, std::vector<uint32_t> params = {});
    // The DeviceInfo dataset with its empty lists filled from the operations and properties.
    std::vector<uint8_t> deviceInfoDataset() const;
};

using OperationHandler = std::function<Reply(CameraState&, const Request&)>;

struct OperationSpec {
    uint16_t code = 0;
    // The operation takes a data-out phase: the camera waits for the data container before it runs.
    bool dataOut = false;
    // Refused with SessionNotOpen while no session is open.
    bool needsSession = true;
    OperationHandler handler;
};

// The camera's dispatch table: one handler per operation code. Later features extend the camera by
// registering theirs; registering a code again replaces its handler.
class OperationTable {
public:
    void add(OperationSpec spec);
    void remove(uint16_t code);
    const OperationSpec* find(uint16_t code) const;
    std::vector<uint16_t> codes() const;

private:
    std::map<uint16_t, OperationSpec> _specs;
};

// GetDeviceInfo, sessions, storages, objects (whole and partial) and device properties.
void addStandardOperations(OperationTable& table);

} // namespace simcam
