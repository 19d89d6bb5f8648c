#pragma once

#include "foundation/IPPTByteCursor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace libkavro {

// Base of packed records that mirror the fixed leading part of a PTP dataset byte for byte (fields
// in wire order, `#pragma pack(1)`), filled by copying received bytes into the record. Multi-byte
// fields take the host's byte order, which like the wire's is little-endian on every supported host.
//
//     #pragma pack(push, 1)
//     struct ObjectInfoFixed : Copyable<ObjectInfoFixed> { uint32_t storageId; ... };
//     #pragma pack(pop)
//     auto fixed = ObjectInfoFixed::from(payload, sizeof(ObjectInfoFixed));
//
// The copy is bounded twice: by the record (at most sizeof(Record) bytes) and by the received
// bytes; either overrun throws DATA_INVALID and leaves the record unchanged.
template <typename Record>
class Copyable {
public:
    // Copies the first `n` bytes of `bytes` into the record from its first byte on.
    void copy(std::span<const uint8_t> bytes, std::size_t n) {
        static_assert(std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record>,
                      "a Copyable record must be a plain packed struct");
        if (n > sizeof(Record)) throwIPPTReadError("Cannot parse IPPT dataset: more bytes than the record holds");
        IPPTByteCursor cursor(bytes.data(), bytes.data() + bytes.size());
        std::memcpy(static_cast<void*>(static_cast<Record*>(this)), cursor.take(n), n);
    }

    // A zero-filled record with the first `n` bytes of `bytes` copied in.
    static Record from(std::span<const uint8_t> bytes, std::size_t n) {
        Record record{};
        record.copy(bytes, n);
        return record;
    }
};

} // namespace libkavro
