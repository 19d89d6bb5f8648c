#pragma once

#include "foundation/CameraConfiguration.h"
#include "foundation/CameraModelDetails.h"
#include "foundation/Enums.h"

#include <map>

namespace libkavro {

// The flags of every camera model that has any, with the firmware rules of a few. Built during static
// initialisation and only read afterwards, so any thread may read it without a lock. A model without a row has
// no flags.
extern const std::map<CameraModel, CameraConfiguration> config;

// A copy of the row of `details.model` with its firmware rule applied to the copy (the table never changes); an
// empty configuration for a model without a row. A rule only appends flags, and a firmware text that does not
// compare in order with the rule's versions (an empty one, say) adds none.
CameraConfiguration getConfiguration(CameraModelDetails details);

} // namespace libkavro
