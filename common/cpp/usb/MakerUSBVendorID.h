#pragma once

#include <cstdint>

// The camera maker's USB vendor id: the one place that names it. Both transports filter devices by it.
inline constexpr int32_t MakerUSBVendorID = 0x2E7A;
