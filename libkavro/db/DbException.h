#pragma once

#include <stdexcept>
#include <string>

namespace dbapi {

// The one error type of the SQLite wrapper: every SQLite failure and every misuse of a value.
class db_exception : public std::runtime_error {
public:
    explicit db_exception(const char* message) : std::runtime_error(message) {}
    explicit db_exception(const std::string& message) : std::runtime_error(message) {}
};

// Throws a db_exception with SQLite's text for `code` unless it is SQLITE_OK.
void throwOnError(int code);

} // namespace dbapi
