/*
 * Converts element trees to readable text and back, for example `{a = 1, [2] = "x"}`.
 * `elementText` walks a tree recursively and picks the notation from each element's tag.
 * `elementFromText` runs a recursive descent parser that moves one position, `_at`, through the
 * text and builds elements as it goes; the first mistake ends it with std::invalid_argument. The
 * parser accepts more than the writer produces, such as table values without keys.
 */
#include "ElementText.h"

#include "DoDozORTable.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace tether_host {
namespace {

// Tries one digit more each time until the text reads back as the same double: 0.1 stops at one
// digit, 12 at two, and 100 comes out as `1e+02`, which one digit already describes.
std::string numberText(double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // The shortest form that reads back the same.
    for (int digits = 1; digits <= 17; ++digits) {
        char shorter[40];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
        if (std::strtod(shorter, nullptr) == value) {
            return shorter;
        }
    }
    // Reached by NaN, which compares unequal even to itself, so no form in the loop is accepted.
    return buffer;
}

// Escapes just what `_string` has to undo: the quote that would end the text, the backslash itself
// and the newline. Other bytes go through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Decides whether a string key can be written bare. An empty one or one starting with a digit
// cannot, and is written in brackets and quotes instead. The casts matter because the ctype
// functions are undefined for negative char values.
bool isName(const std::string& text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view text) : _text(text) {}

    std::unique_ptr<DoDozOR> document() {
        auto value = element();
        _skipBlanks();
        // `element` stops where its element ends, so leftovers such as the `2` in `1 2` are caught
        // here.
        if (_at != _text.size()) {
            _fail("unexpected text after the element");
        }
        return value;
    }

private:
    std::unique_ptr<DoDozOR> element() {
        _skipBlanks();
        if (_at >= _text.size()) {
            _fail("an element is missing");
        }
        const char c = _text[_at];
        if (c == '"') {
            return std::make_unique<DoDozORString>(_string());
        }
        if (c == '{') {
            return _table();
        }
        // The quote is part of the test: an x without one is no data and falls through to
        // `_number`, which rejects it.
        if (c == 'x' && _at + 1 < _text.size() && _text[_at + 1] == '"') {
            ++_at;
            const std::string hex = _string();
            // Also keeps the loop below inside the string, since it reads two digits at a time.
            if (hex.size() % 2 != 0) {
                _fail("odd number of hex digits");
            }
            std::string bytes;
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                unsigned value = 0;
                const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
                // The end has to be checked as well: for `4g`, from_chars converts the 4 and
                // reports no error, but stops one character early.
                if (error != std::errc() || end != hex.data() + i + 2) {
                    _fail("bad hex digits");
                }
                bytes += static_cast<char>(value);
            }
            return std::make_unique<DoDozORData>(bytes.data(), static_cast<int>(bytes.size()));
        }
        // Matches three characters only, so `nilx` gives a Nil and leaves the x, which whoever
        // called `element` then rejects.
        if (_text.substr(_at, 3) == "nil") {
            _at += 3;
            return std::make_unique<DoDozORNil>();
        }
        return std::make_unique<DoDozORNumber>(_number());
    }

    std::unique_ptr<DoDozOR> _table() {
        ++_at; // '{'
        auto table = std::make_unique<DoDozORTable>();
        // Counts only the values without a key: `{5, a = 6, 7}` stores 5 under 1, 6 under "a" and
        // 7 under 2.
        double nextIndex = 1;
        for (;;) {
            _skipBlanks();
            if (_at >= _text.size()) {
                _fail("'}' expected");
            }
            if (_text[_at] == '}') {
                ++_at;
                return table;
            }
            std::unique_ptr<DoDozOR> key;
            if (_text[_at] == '[') {
                ++_at;
                key = element();
                _expect(']');
                _expect('=');
            } else if (std::isalpha(static_cast<unsigned char>(_text[_at])) || _text[_at] == '_') {
                const std::size_t start = _at;
                while (_at < _text.size() &&
                       (std::isalnum(static_cast<unsigned char>(_text[_at])) || _text[_at] == '_')) {
                    ++_at;
                }
                // A word is a key only if `=` follows, which shows after reading past it.
                // Otherwise the position goes back to its start and `element` reads it again as a
                // value; an unknown word like `foo` then fails there.
                const std::string name(_text.substr(start, _at - start));
                _skipBlanks();
                if (_at < _text.size() && _text[_at] == '=' && name != "nil") {
                    ++_at;
                    key = std::make_unique<DoDozORString>(name);
                } else {
                    _at = start; // a positional value such as nil or x"..."
                }
            }
            if (!key) {
                key = std::make_unique<DoDozORNumber>(nextIndex++);
            }
            table->Set(std::move(key), element());
            _skipBlanks();
            // After a comma the loop starts over and may meet the closing brace at once, so `{1,}`
            // is accepted, while `{1 2}` fails.
            if (_at < _text.size() && _text[_at] == ',') {
                ++_at;
            } else if (_at >= _text.size() || _text[_at] != '}') {
                _fail("',' or '}' expected in a table");
            }
        }
    }

    std::string _string() {
        ++_at; // '"'
        std::string out;
        while (_at < _text.size() && _text[_at] != '"') {
            char c = _text[_at++];
            // After a backslash, n means a newline and any other character stands for itself,
            // which covers the quote and the backslash. A backslash that ends the text is kept,
            // and the missing quote is then reported.
            if (c == '\\' && _at < _text.size()) {
                c = _text[_at++];
                c = c == 'n' ? '\n' : c;
            }
            out += c;
        }
        _expect('"');
        return out;
    }

    double _number() {
        // strtod needs a terminating null, which a string_view does not promise, hence the copy.
        const std::string rest(_text.substr(_at));
        char* end = nullptr;
        const double value = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) {
            _fail("not an element");
        }
        _at += static_cast<std::size_t>(end - rest.c_str());
        return value;
    }

    void _expect(char c) {
        _skipBlanks();
        if (_at >= _text.size() || _text[_at] != c) {
            std::string what = "'";
            what += c;
            what += "' expected";
            _fail(what);
        }
        ++_at;
    }

    void _skipBlanks() {
        while (_at < _text.size() && std::isspace(static_cast<unsigned char>(_text[_at]))) {
            ++_at;
        }
    }

    // `_at` counts from 0 and the message from 1: `{1 2}` stops at index 3 and reports column 4.
    // Columns are bytes.
    [[noreturn]] void _fail(const std::string& what) const {
        throw std::invalid_argument(what + " at column " + std::to_string(_at + 1) + " of: " + std::string(_text));
    }

    // Not a copy: the caller's text must outlive the parser.
    std::string_view _text;
    std::size_t _at = 0;
};

} // namespace

std::string elementText(const DoDozOR& element) {
    switch (element.tag()) {
    case DoDozORTag::Nil: return "nil";
    case DoDozORTag::Number: return numberText(static_cast<double>(element));
    case DoDozORTag::String: return quoted(std::string(element));
    case DoDozORTag::Data: {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex = "x\"";
        // Two digits per byte, high half first, so that 0xaf becomes `af` and the digit count
        // stays even, as the parser demands.
        for (const std::byte b : static_cast<const DoDozORData&>(element).bytes()) {
            hex += kDigits[std::to_integer<unsigned>(b) >> 4];
            hex += kDigits[std::to_integer<unsigned>(b) & 0xF];
        }
        return hex + "\"";
    }
    case DoDozORTag::Table: {
        std::string out = "{";
        for (const auto& [key, value] : static_cast<const DoDozORTable&>(element).entries()) {
            // The text starts as a lone brace, so anything longer means an entry has been written
            // and a comma is due.
            if (out.size() > 1) {
                out += ", ";
            }
            if (key->tag() == DoDozORTag::String && isName(std::string(*key))) {
                out += std::string(*key);
            } else {
                // Keys that are not plain names go in brackets, numbers included, so list entries
                // are written as `[1] = ...` and do not depend on their order.
                out += '[';
                out += elementText(*key);
                out += ']';
            }
            out += " = ";
            out += elementText(*value);
        }
        return out + "}";
    }
    }
    // Reached only for a tag outside the five cases; the parser does not accept this text.
    return "?";
}

// The text must hold exactly one element; empty or blank text throws as well.
std::unique_ptr<DoDozOR> elementFromText(std::string_view text) { return Parser(text).document(); }

} // namespace tether_host
