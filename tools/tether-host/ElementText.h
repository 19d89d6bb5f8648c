#pragma once

#include "DoDozOR.h"

#include <memory>
#include <string>
#include <string_view>

namespace tether_host {

// One line of text for an element, readable and parsed back by elementFromText:
// nil, numbers as %g would write them (17 digits when needed), "strings" with \" \\ \n escapes,
// data as x"0a1b", tables as {key = value, [1] = value, ["a key"] = value} in key order.
std::string elementText(const DoDozOR& element);

// The element `text` writes; throws std::invalid_argument naming what is wrong.
std::unique_ptr<DoDozOR> elementFromText(std::string_view text);

} // namespace tether_host
