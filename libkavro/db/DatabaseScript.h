#pragma once

#include <string_view>
#include <vector>

namespace libkavro {

// The SQL text that builds the settings database (libkavro/db/settings.sql, compiled in). Its table order
// and row counts fix the SettingValue numbering.
extern const std::string_view DATABASE_SCRIPT;

// Cuts a script into the statements the database service runs one by one: each piece starts at the first
// non-blank character after the previous semicolon and ends before the next one; text behind the last
// semicolon is not a statement. The script's literals and comments hold no semicolon.
std::vector<std::string_view> splitScriptStatements(std::string_view script);

} // namespace libkavro
