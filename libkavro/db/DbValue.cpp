/*
 * Stores, converts, compares and prints one SQLite column value. The payload is a variant whose
 * index is also the type tag, so the accessors and operators branch on the type and then read the
 * matching alternative. Numbers convert between integer and floating point on request, while
 * asking for a text or blob of another type throws. Texts are stripped of an enclosing pair of
 * double quotes on the way in, and two SQL renderings put single quotes around them on the way
 * out. Equality and ordering treat integers and doubles as one numeric family.
 */
#include "db/DbValue.h"

#include "db/DbException.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

namespace dbapi {

namespace std_patch {
std::string to_string(long long number) {
    std::ostringstream out;
    out << number;
    return out.str();
}

// Six significant digits lose precision: 1234567.0 becomes 1.23457e+06, so the text need not read
// back as the same number.
std::string to_string(double number) {
    std::ostringstream out;
    out << number;
    return out.str();
}
} // namespace std_patch

namespace {

// The minimum of three characters means that "a" counts as quoted and becomes a, while a bare pair
// "" is left as a two-character text.
bool isQuoted(std::string_view text) { return text.size() >= 3 && text.front() == '"' && text.back() == '"'; }

std::string_view unquoted(std::string_view text) { return isQuoted(text) ? text.substr(1, text.size() - 2) : text; }

// Truncates toward zero; values outside the target range saturate instead of being undefined.
template <typename Int>
Int truncated(double number) {
    // NaN fails both range comparisons below and would reach the cast, where converting it to an
    // integer is undefined.
    if (std::isnan(number)) {
        return 0;
    }
    if (number <= static_cast<double>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    // The comparison has to be >= because the largest 64-bit integer is rounded up to 2^63 when
    // converted to double. A number equal to 2^63 does not fit and must be caught here, before the
    // cast.
    if (number >= static_cast<double>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(number);
}

std::string singleQuoted(const std::string& text) { return "'" + text + "'"; }

} // namespace

// The pointer must not be null, since the text's length is measured from it. A literal nullptr
// picks the nullptr_t constructor instead and gives a NUL value.
Value::Value(const char* text) : _payload(std::string(unquoted(text))) {}

// Only a quoted text is copied, through a view into the parameter; an unquoted one is moved into
// the payload.
Value::Value(std::string text) {
    if (isQuoted(text)) {
        _payload = std::string(unquoted(text));
    } else {
        _payload = std::move(text);
    }
}

// Moving from a variant keeps its active alternative, so the source still reports STRING or BLOB
// and only its content has to be cleared.
Value::Value(Value&& other) noexcept : _payload(std::move(other._payload)) {
    // A moved-from string or vector is valid but unspecified; make it plainly empty.
    if (auto* text = std::get_if<std::string>(&other._payload)) {
        text->clear();
    } else if (auto* bytes = std::get_if<Blob>(&other._payload)) {
        bytes->clear();
    }
}

Value& Value::operator=(Value&& other) noexcept {
    // Without this check a self-move would go on to clear the value's own text or bytes.
    if (this != &other) {
        _payload = std::move(other._payload);
        if (auto* text = std::get_if<std::string>(&other._payload)) {
            text->clear();
        } else if (auto* bytes = std::get_if<Blob>(&other._payload)) {
            bytes->clear();
        }
    }
    return *this;
}

// Only a DOUBLE passes through the saturating truncation; an INT is narrowed by a plain cast, so
// callers expecting 64-bit numbers need int64_value.
int Value::int_value() const {
    switch (type()) {
    case Type::INT: return static_cast<int>(std::get<std::int64_t>(_payload));
    case Type::DOUBLE: return truncated<int>(std::get<double>(_payload));
    default: throw db_exception("invalid type for column, int");
    }
}

std::int64_t Value::int64_value() const {
    switch (type()) {
    case Type::INT: return std::get<std::int64_t>(_payload);
    case Type::DOUBLE: return truncated<std::int64_t>(std::get<double>(_payload));
    default: throw db_exception("invalid type for column, int");
    }
}

double Value::double_value() const {
    switch (type()) {
    case Type::DOUBLE: return std::get<double>(_payload);
    case Type::INT: return static_cast<double>(std::get<std::int64_t>(_payload));
    default: throw db_exception("invalid type for column, double");
    }
}

// Numbers are not converted to text here; to_string does that. The reference points into this
// value and must not be used after the value is assigned to, moved from or destroyed.
const std::string& Value::string_value() const {
    if (type() != Type::STRING) {
        throw db_exception("invalid type for column, string");
    }
    return std::get<std::string>(_payload);
}

// The value remains a STRING, now empty, so a second call returns an empty text and does not
// throw.
std::string Value::move_string() {
    if (type() != Type::STRING) {
        throw db_exception("invalid type for column, string");
    }
    return std::exchange(std::get<std::string>(_payload), std::string());
}

const Value::Blob& Value::blob_value() const {
    if (type() != Type::BLOB) {
        throw db_exception("invalid type for column, blob");
    }
    return std::get<Blob>(_payload);
}

Value::Blob Value::move_blob() {
    if (type() != Type::BLOB) {
        throw db_exception("invalid type for column, blob");
    }
    return std::exchange(std::get<Blob>(_payload), Blob());
}

std::string Value::to_string() const {
    switch (type()) {
    case Type::NUL: return "NULL";
    case Type::INT: return std::to_string(std::get<std::int64_t>(_payload));
    // The stream form writes 0.5 as 0.5, where std::to_string would traditionally give 0.500000.
    case Type::DOUBLE: return std_patch::to_string(std::get<double>(_payload));
    case Type::STRING: return std::get<std::string>(_payload);
    case Type::BLOB: return {};
    }
    return {};
}

std::string Value::to_sql_string() const {
    if (type() != Type::STRING) {
        return to_string();
    }
    const std::string& text = std::get<std::string>(_payload);
    // A text with a datetime( call goes out without quotes so that SQLite evaluates it as an
    // expression; quoted, it would be plain text.
    if (text.find("datetime(") != std::string::npos) {
        return text;
    }
    std::string stripped;
    // An inner single quote would end the literal early, so it is dropped: it's becomes 'its'.
    std::copy_if(text.begin(), text.end(), std::back_inserter(stripped), [](char c) { return c != '\''; });
    return singleQuoted(stripped);
}

std::string Value::to_escaped_sql_string() const {
    if (type() != Type::STRING) {
        return to_sql_string();
    }
    std::string escaped;
    for (char c : std::get<std::string>(_payload)) {
        escaped += c;
        // Doubling is SQL's own escape, so it's becomes 'it''s' and SQLite reads the original text
        // back.
        if (c == '\'') {
            escaped += '\'';
        }
    }
    return singleQuoted(escaped);
}

bool Value::operator==(const Value& other) const {
    const Type a = type();
    const Type b = other.type();
    // Two integers are compared as integers because doubles cannot tell neighbours apart above
    // 2^53: 9007199254740992 and 9007199254740993 would come out equal.
    if (a == Type::INT && b == Type::INT) {
        return std::get<std::int64_t>(_payload) == std::get<std::int64_t>(other._payload);
    }
    // At least one side is a DOUBLE here, so INT 1 equals DOUBLE 1.0. This also settles the
    // numeric cases before the switch below.
    if ((a == Type::INT || a == Type::DOUBLE) && (b == Type::INT || b == Type::DOUBLE)) {
        return double_value() == other.double_value();
    }
    if (a != b) {
        return false;
    }
    switch (a) {
    case Type::NUL: return true;
    case Type::STRING: return std::get<std::string>(_payload) == std::get<std::string>(other._payload);
    case Type::BLOB: return std::get<Blob>(_payload) == std::get<Blob>(other._payload);
    default: return false;
    }
}

namespace {
// The enum's own numbers cannot serve as ranks: INT and DOUBLE must share one so that 2.5 sorts
// between 2 and 3.
int rankOf(Value::Type type) {
    switch (type) {
    case Value::Type::NUL: return 0;
    case Value::Type::INT:
    case Value::Type::DOUBLE: return 1;
    case Value::Type::STRING: return 2;
    case Value::Type::BLOB: return 3;
    }
    return 4;
}
} // namespace

bool operator<(const Value& left, const Value& right) {
    const int leftRank = rankOf(left.type());
    const int rightRank = rankOf(right.type());
    if (leftRank != rightRank) {
        return leftRank < rightRank;
    }
    // With equal ranks the left type nearly fixes the right one; only numbers can still be mixed,
    // which is why INT looks at the right side again.
    switch (left.type()) {
    case Value::Type::NUL: return false;
    case Value::Type::INT:
        if (right.type() == Value::Type::INT) {
            return left.int64_value() < right.int64_value();
        }
        return left.double_value() < right.double_value();
    case Value::Type::DOUBLE: return left.double_value() < right.double_value();
    case Value::Type::STRING: return left.string_value() < right.string_value();
    case Value::Type::BLOB: return left.blob_value() < right.blob_value();
    }
    return false;
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
    switch (value.type()) {
    case Value::Type::NUL: return out << "null";
    case Value::Type::INT: return out << value.int64_value();
    case Value::Type::DOUBLE: return out << value.double_value();
    case Value::Type::STRING: return out << '`' << value.string_value() << '`';
    case Value::Type::BLOB: return out << "<BLOB " << value.blob_value().size() << " bytes>";
    }
    return out;
}

// The values 1 and a print as (1, `a`), and an empty list prints as ().
std::ostream& operator<<(std::ostream& out, const std::vector<Value>& values) {
    out << '(';
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << (i ? ", " : "") << values[i];
    }
    return out << ')';
}

std::ostream& operator<<(std::ostream& out, Value::Type type) {
    switch (type) {
    case Value::Type::NUL: return out << "NUL";
    case Value::Type::INT: return out << "INT";
    case Value::Type::DOUBLE: return out << "DOUBLE";
    case Value::Type::STRING: return out << "STRING";
    case Value::Type::BLOB: return out << "BLOB";
    }
    return out << "???";
}

} // namespace dbapi
