#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The PTP generic containers the bridge passes through ImageCaptureCore: a command it builds, and the response
// and event it reads. All integers little-endian: length, type, code, transaction id, then the parameters.
//
// Responses and events are read through a bounded reader as far as the bytes go: the parameter count is
// (min(container length, bytes received) - 12) / 4, at most 5 (3 for an event), so a length that promises more
// than arrived never reads past the bytes. Absent bytes, fewer than 12 or more than the maximum (32 for a
// response, 24 for an event), a container length outside 12 to the maximum, or another container type are
// refused.

struct PTPOperationRequestPrivateData {
    uint16_t mOperationCode = 0;
    uint32_t mTransactionID = 0;
    uint16_t mNumberOfParameters = 0;
    std::array<uint32_t, 5> mParameters{};
};

struct PTPOperationResponsePrivateData {
    uint16_t mResponseCode = 0;
    uint32_t mTransactionID = 0;
    uint16_t mNumberOfParameters = 0;
    std::array<uint32_t, 5> mParameters{};
};

struct PTPEventPrivateData {
    uint16_t mEventCode = 0;
    uint32_t mTransactionID = 0;
    uint16_t mNumberOfParameters = 0;
    std::array<uint32_t, 3> mParameters{};
};

class PTPOperationRequest {
public:
    PTPOperationRequest() = default; // init

    uint16_t operationCode() const { return _data.mOperationCode; }
    void setOperationCode(uint16_t code) { _data.mOperationCode = code; }
    uint32_t transactionID() const { return _data.mTransactionID; }
    void setTransactionID(uint32_t id) { _data.mTransactionID = id; }
    uint16_t numberOfParameters() const { return _data.mNumberOfParameters; }
    // At most 5: a command container has room for no more.
    void setNumberOfParameters(uint16_t count);
    uint32_t parameter1() const { return _data.mParameters[0]; }
    uint32_t parameter2() const { return _data.mParameters[1]; }
    uint32_t parameter3() const { return _data.mParameters[2]; }
    uint32_t parameter4() const { return _data.mParameters[3]; }
    uint32_t parameter5() const { return _data.mParameters[4]; }
    void setParameter1(uint32_t value) { _data.mParameters[0] = value; }
    void setParameter2(uint32_t value) { _data.mParameters[1] = value; }
    void setParameter3(uint32_t value) { _data.mParameters[2] = value; }
    void setParameter4(uint32_t value) { _data.mParameters[3] = value; }
    void setParameter5(uint32_t value) { _data.mParameters[4] = value; }

    // The command container: 12 + 4 x numberOfParameters bytes.
    std::vector<uint8_t> commandBuffer() const;
    std::string description() const;

private:
    PTPOperationRequestPrivateData _data;
};

class PTPOperationResponse {
public:
    // Empty when the bytes are not a valid response container (see above).
    static std::optional<PTPOperationResponse> initWithData(std::optional<std::span<const uint8_t>> data);

    uint16_t responseCode() const { return _data.mResponseCode; }
    uint32_t transactionID() const { return _data.mTransactionID; }
    uint16_t numberOfParameters() const { return _data.mNumberOfParameters; }
    uint32_t parameter1() const { return _data.mParameters[0]; }
    uint32_t parameter2() const { return _data.mParameters[1]; }
    uint32_t parameter3() const { return _data.mParameters[2]; }
    uint32_t parameter4() const { return _data.mParameters[3]; }
    uint32_t parameter5() const { return _data.mParameters[4]; }
    std::string description() const;

private:
    PTPOperationResponsePrivateData _data;
};

class PTPEvent {
public:
    static std::optional<PTPEvent> initWithData(std::optional<std::span<const uint8_t>> data);

    uint16_t eventCode() const { return _data.mEventCode; }
    uint32_t transactionID() const { return _data.mTransactionID; }
    uint16_t numberOfParameters() const { return _data.mNumberOfParameters; }
    uint32_t parameter1() const { return _data.mParameters[0]; }
    uint32_t parameter2() const { return _data.mParameters[1]; }
    uint32_t parameter3() const { return _data.mParameters[2]; }
    std::string description() const;

private:
    PTPEventPrivateData _data;
};
