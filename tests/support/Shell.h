#pragma once

#include <string>

namespace kavro_test {

// Standard output of `command` run by /bin/sh (independent tools as judges: md5sum, date, iconv,
// python3). Throws std::runtime_error when the command cannot run or exits non-zero.
std::string commandOutput(const std::string& command);

// `text` quoted for /bin/sh.
std::string shellQuoted(const std::string& text);

} // namespace kavro_test
