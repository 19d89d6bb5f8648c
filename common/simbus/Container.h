#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simbus/Bytes.h"

namespace simcam {

// The generic container of PTP over USB: every command, data phase, response and event travels as one.
// Layout (little-endian): uint32 length of the whole container, uint16 type, uint16 code, uint32 transaction id,
// then the payload: up to five uint32 parameters for command, response and event, the bytes for data.
enum class ContainerType : uint16_t {
    UNDEFINED = 0,
    COMMAND = 1,
    DATA = 2,
    RESPONSE = 3,
    EVENT = 4
};

constexpr size_t ContainerHeaderSize = 12;
constexpr size_t MaxContainerParams = 5;
// A data container longer than 32 bits can say carries this length; the receiver then reads to the transfer's end.
constexpr uint32_t UnknownContainerLength = 0xFFFFFFFF;

const char* containerTypeName(ContainerType type);

struct ContainerHeader {
    uint32_t length = ContainerHeaderSize;
    ContainerType type = ContainerType::UNDEFINED;
    uint16_t code = 0;
    uint32_t transactionId = 0;

    // The header of a container whose payload has `payloadSize` bytes (UnknownContainerLength beyond 32 bits).
    static ContainerHeader forPayload(ContainerType type, uint16_t code, uint32_t transactionId, uint64_t payloadSize);

    std::array<uint8_t, ContainerHeaderSize> encode() const;
    // Reads the first 12 bytes; throws DecodeError when there are fewer, the type is unknown or the length
    // is smaller than a header.
    static ContainerHeader decode(std::span<const uint8_t> bytes);

    // The payload size the length announces; empty for UnknownContainerLength.
    std::optional<uint64_t> payloadSize() const;

    bool operator==(const ContainerHeader&) const = default;
};

struct Container {
    ContainerType type = ContainerType::UNDEFINED;
    uint16_t code = 0;
    uint32_t transactionId = 0;
    std::vector<uint8_t> payload;

    static Container command(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params = {});
    static Container response(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params = {});
    static Container event(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params = {});
    static Container data(uint16_t code, uint32_t transactionId, std::vector<uint8_t> bytes);

    // The parameters of a command, response or event; throws DecodeError when the payload is not a whole
    // number of at most five parameters.
    std::vector<uint32_t> params() const;

    ContainerHeader header() const;
    std::vector<uint8_t> encode() const;
    // One whole container: the length field must equal the number of bytes (UnknownContainerLength is
    // accepted for data). Throws DecodeError otherwise.
    static Container decode(std::span<const uint8_t> bytes);

    bool operator==(const Container&) const = default;
};

std::string describe(const ContainerHeader& header);

} // namespace simcam
