/*
 * Builds the bytes of a PTP command container and reads response and event containers back into
 * fields. putLE writes and readContainer reads the same little-endian layout; the two initWithData
 * functions share that reader and differ in the container type and the number of parameters they
 * accept. Refused bytes yield an empty optional, so a caller gets either a filled object or none.
 */
#include "PTPContainers.h"

#include <algorithm>
#include <cstdio>

namespace {

// Length (4 bytes), type (2), code (2) and transaction id (4).
constexpr size_t HeaderSize = 12;
constexpr uint16_t CommandType = 1;
constexpr uint16_t ResponseType = 3;
constexpr uint16_t EventType = 4;

// Lowest byte first: 0x1001 with width 2 is stored as 01 10. The caller must have sized the vector
// to at least at + width.
void putLE(std::vector<uint8_t>& bytes, size_t at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The fields of a response or event container, read as far as the bytes go; empty when refused.
template <size_t MaxParameters>
std::optional<std::array<uint32_t, MaxParameters + 3>> readContainer(std::optional<std::span<const uint8_t>> data,
                                                                     uint16_t type) {
    constexpr size_t MaxSize = HeaderSize + 4 * MaxParameters;
    // Sizes are checked first because the length, type, code and transaction id below are read
    // without further bounds checks.
    if (!data || data->size() < HeaderSize || data->size() > MaxSize) return std::nullopt;
    const std::span<const uint8_t> bytes = *data;
    auto le = [&](size_t at, size_t width) {
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
        return value;
    };
    const uint32_t length = le(0, 4);
    if (length < HeaderSize || length > MaxSize || le(4, 2) != type) return std::nullopt;
    // code, transaction id, count, then the parameters
    std::array<uint32_t, MaxParameters + 3> fields{};
    fields[0] = le(6, 2);
    fields[1] = le(8, 4);
    // The smaller of the announced and the received size counts, and a partial parameter is
    // dropped: length 20 with 17 bytes received gives (17 - 12) / 4 = 1 parameter.
    const size_t count = std::min<size_t>((std::min<size_t>(length, bytes.size()) - HeaderSize) / 4, MaxParameters);
    fields[2] = static_cast<uint32_t>(count);
    for (size_t i = 0; i < count; ++i) fields[3 + i] = le(HeaderSize + 4 * i, 4);
    return fields;
}

// parameters must point to at least count values; the clamp in setNumberOfParameters and the limit
// in readContainer ensure that.
std::string describe(const char* className, const void* self, const char* codeLabel, uint16_t code,
                     uint32_t transactionId, uint16_t count, const uint32_t* parameters) {
    char line[96];
    std::string text;
    std::snprintf(line, sizeof line, "\n%s <%p>:\n", className, self);
    text += line;
    std::snprintf(line, sizeof line, "  %-20s: 0x%04x\n", codeLabel, code);
    text += line;
    std::snprintf(line, sizeof line, "  transactionID       : 0x%08x\n", transactionId);
    text += line;
    std::snprintf(line, sizeof line, "  numberOfParameters  : %d\n", count);
    text += line;
    for (uint16_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "  parameters          : 0x%08X\n", parameters[i]);
        text += line;
    }
    return text + "\n";
}

} // namespace

// The parameter setters do not touch the count, so a parameter is sent only if the count covers
// it. The clamp keeps commandBuffer and description inside the array of five: 7 becomes 5.
void PTPOperationRequest::setNumberOfParameters(uint16_t count) {
    _data.mNumberOfParameters = std::min<uint16_t>(count, 5);
}

std::vector<uint8_t> PTPOperationRequest::commandBuffer() const {
    const size_t count = _data.mNumberOfParameters;
    std::vector<uint8_t> bytes(HeaderSize + 4 * count, 0);
    // The length field counts the header too: two parameters give 12 + 4 x 2 = 20 bytes.
    putLE(bytes, 0, static_cast<uint32_t>(bytes.size()), 4);
    putLE(bytes, 4, CommandType, 2);
    putLE(bytes, 6, _data.mOperationCode, 2);
    putLE(bytes, 8, _data.mTransactionID, 4);
    for (size_t i = 0; i < count; ++i) putLE(bytes, HeaderSize + 4 * i, _data.mParameters[i], 4);
    return bytes;
}

std::string PTPOperationRequest::description() const {
    return describe("PTPOperationRequest", this, "operationCode", _data.mOperationCode, _data.mTransactionID,
                    _data.mNumberOfParameters, _data.mParameters.data());
}

std::optional<PTPOperationResponse> PTPOperationResponse::initWithData(std::optional<std::span<const uint8_t>> data) {
    const auto fields = readContainer<5>(data, ResponseType);
    if (!fields) return std::nullopt;
    PTPOperationResponse response;
    response._data.mResponseCode = static_cast<uint16_t>((*fields)[0]);
    response._data.mTransactionID = (*fields)[1];
    response._data.mNumberOfParameters = static_cast<uint16_t>((*fields)[2]);
    // Five values are copied whatever the count, because readContainer leaves the missing ones at
    // zero.
    std::copy_n(fields->begin() + 3, 5, response._data.mParameters.begin());
    return response;
}

std::string PTPOperationResponse::description() const {
    return describe("PTPOperationResponse", this, "responseCode", _data.mResponseCode, _data.mTransactionID,
                    _data.mNumberOfParameters, _data.mParameters.data());
}

std::optional<PTPEvent> PTPEvent::initWithData(std::optional<std::span<const uint8_t>> data) {
    const auto fields = readContainer<3>(data, EventType);
    if (!fields) return std::nullopt;
    PTPEvent event;
    event._data.mEventCode = static_cast<uint16_t>((*fields)[0]);
    event._data.mTransactionID = (*fields)[1];
    event._data.mNumberOfParameters = static_cast<uint16_t>((*fields)[2]);
    std::copy_n(fields->begin() + 3, 3, event._data.mParameters.begin());
    return event;
}

std::string PTPEvent::description() const {
    return describe("PTPEvent", this, "eventCode", _data.mEventCode, _data.mTransactionID, _data.mNumberOfParameters,
                    _data.mParameters.data());
}
