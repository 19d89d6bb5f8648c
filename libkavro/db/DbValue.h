#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dbapi {

namespace std_patch {
// A number as a default-configured stream writes it (a double with six significant digits).
std::string to_string(long long number);
std::string to_string(double number);
} // namespace std_patch

// One column value with its SQLite storage class. Values have value semantics; moving one leaves the
// source's text or bytes empty while its type stays.
//
// Text given to the string constructors loses one enclosing pair of double quotes when it is at least
// three characters long; values read from a cursor are built the same way.
class Value {
public:
    enum class Type : int {
        NUL = 0,
        INT = 1,
        DOUBLE = 2,
        STRING = 3,
        BLOB = 4
    };
    using Blob = std::vector<std::uint8_t>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(int number) : _payload(static_cast<std::int64_t>(number)) {}
    Value(long number) : _payload(static_cast<std::int64_t>(number)) {}
    Value(long long number) : _payload(static_cast<std::int64_t>(number)) {}
    Value(double number) : _payload(number) {}
    Value(const char* text);
    Value(std::string text);
    Value(Blob bytes) : _payload(std::move(bytes)) {}

    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;

    Type type() const { return static_cast<Type>(_payload.index()); }
    bool is_null() const { return type() == Type::NUL; }

    // INT, or DOUBLE truncated toward zero (saturated at the type's limits; NaN gives 0).
    int int_value() const;
    std::int64_t int64_value() const;
    // DOUBLE, or INT converted.
    double double_value() const;
    const std::string& string_value() const;
    std::string move_string();
    const Blob& blob_value() const;
    Blob move_blob();

    // "NULL", the number, the text itself, or empty for a blob.
    std::string to_string() const;
    // An SQL literal. Strings lose every single quote and are quoted, unless they hold "datetime(",
    // which passes unchanged. Only for the library's own constant texts, never for outside input.
    std::string to_sql_string() const;
    // As to_sql_string, but strings keep their single quotes (doubled) and are always quoted.
    std::string to_escaped_sql_string() const;

    bool operator==(const Value& other) const;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> _payload;
};

// NUL < numbers (INT and DOUBLE compared numerically) < STRING < BLOB; byte-wise within texts and blobs.
bool operator<(const Value& left, const Value& right);

std::ostream& operator<<(std::ostream& out, const Value& value);
std::ostream& operator<<(std::ostream& out, const std::vector<Value>& values);
std::ostream& operator<<(std::ostream& out, Value::Type type);

} // namespace dbapi
