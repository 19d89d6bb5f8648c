#pragma once

#include <cstdint>

// The stages of the vendor release operation (KAReleaseStages, 0x9004), its one parameter. Written once here, at the
// bottom of the library, so that a host that shoots and the simulated camera that judges it read the same numbers.
namespace libkavro::release_stage {

constexpr uint32_t Release = 0;
constexpr uint32_t PressAutofocus = 1;
constexpr uint32_t ReleaseAutofocus = 2;
constexpr uint32_t StartContinuous = 12;
constexpr uint32_t EndContinuous = 13;

} // namespace libkavro::release_stage
