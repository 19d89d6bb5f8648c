#pragma once

#include <cstdint>

// The standard PTP codes the simulated camera itself uses. Vendor codes belong to the handlers that
// later register them.
namespace simcam {

namespace op {
constexpr uint16_t GetDeviceInfo = 0x1001;
constexpr uint16_t OpenSession = 0x1002;
constexpr uint16_t CloseSession = 0x1003;
constexpr uint16_t GetStorageIDs = 0x1004;
constexpr uint16_t GetStorageInfo = 0x1005;
constexpr uint16_t GetNumObjects = 0x1006;
constexpr uint16_t GetObjectHandles = 0x1007;
constexpr uint16_t GetObjectInfo = 0x1008;
constexpr uint16_t GetObject = 0x1009;
constexpr uint16_t DeleteObject = 0x100B;
constexpr uint16_t GetDevicePropDesc = 0x1014;
constexpr uint16_t GetDevicePropValue = 0x1015;
constexpr uint16_t SetDevicePropValue = 0x1016;
constexpr uint16_t GetPartialObject = 0x101B;
} // namespace op

namespace rc {
constexpr uint16_t OK = 0x2001;
constexpr uint16_t GeneralError = 0x2002;
constexpr uint16_t SessionNotOpen = 0x2003;
constexpr uint16_t InvalidTransactionID = 0x2004;
constexpr uint16_t OperationNotSupported = 0x2005;
constexpr uint16_t ParameterNotSupported = 0x2006;
constexpr uint16_t InvalidStorageID = 0x2008;
constexpr uint16_t InvalidObjectHandle = 0x2009;
constexpr uint16_t StoreFull = 0x200C;
constexpr uint16_t DevicePropNotSupported = 0x200A;
constexpr uint16_t AccessDenied = 0x200F;
constexpr uint16_t DeviceBusy = 0x2019;
constexpr uint16_t InvalidDevicePropValue = 0x201C;
constexpr uint16_t InvalidParameter = 0x201D;
constexpr uint16_t SessionAlreadyOpen = 0x201E;
} // namespace rc

namespace ev {
constexpr uint16_t ObjectAdded = 0x4002;
constexpr uint16_t ObjectRemoved = 0x4003;
constexpr uint16_t DevicePropChanged = 0x4006;
constexpr uint16_t RequestObjectTransfer = 0x4009;
} // namespace ev

// PTP data-type codes: the integers, their arrays (0x4000 + the element's code) and the string.
namespace dt {
constexpr uint16_t INT8 = 0x0001;
constexpr uint16_t UINT8 = 0x0002;
constexpr uint16_t INT16 = 0x0003;
constexpr uint16_t UINT16 = 0x0004;
constexpr uint16_t INT32 = 0x0005;
constexpr uint16_t UINT32 = 0x0006;
constexpr uint16_t INT64 = 0x0007;
constexpr uint16_t UINT64 = 0x0008;
constexpr uint16_t ARRAY = 0x4000;
constexpr uint16_t STR = 0xFFFF;
} // namespace dt

} // namespace simcam
