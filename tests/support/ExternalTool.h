/*
 * Runs exiftool on a file and turns the JSON it prints into a map from tag to number or text. The
 * parser moves one cursor forward through the text, each reader starting where the last one
 * stopped, and reports text it cannot follow by throwing. The cursor is never set back, so a
 * parser serves for one pass over its text.
 */
#pragma once

#include "support/Shell.h"

#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kavro_test {

// The tags of one file as `exiftool -j -n -G` prints them: "Group:Name" to a number or a text.
// Nested arrays and objects (not printed for these fixtures) are kept as their raw text.
using ExifToolValue = std::variant<double, std::string>;
using ExifToolTags = std::map<std::string, ExifToolValue>;

class ExifToolJsonParser {
public:
    explicit ExifToolJsonParser(const std::string& text) : _text(text) {}

    // The first object of the top-level array.
    ExifToolTags parse() {
        // Reading ends with the first object; what follows it in the array is not looked at.
        _expect('[');
        return _object();
    }
    // Every object of the top-level array, in order (one per file exiftool was given).
    std::vector<ExifToolTags> parseAll() {
        _expect('[');
        std::vector<ExifToolTags> objects{_object()};
        while (_peek() == ',') {
            ++_at;
            objects.push_back(_object());
        }
        _expect(']');
        return objects;
    }

private:
    ExifToolTags _object() {
        ExifToolTags tags;
        _expect('{');
        while (true) {
            // A key must follow the brace or comma, so an empty object throws. A key that comes
            // twice keeps its later value.
            const std::string key = _string();
            _expect(':');
            tags[key] = _value();
            if (_peek() == ',') {
                ++_at;
                continue;
            }
            _expect('}');
            return tags;
        }
    }
    // Skips blanks and returns the next character without consuming it, so a caller can choose a
    // branch by it. The end of the text throws.
    char _peek() {
        while (_at < _text.size() && std::isspace(static_cast<unsigned char>(_text[_at]))) ++_at;
        if (_at >= _text.size()) throw std::runtime_error("exiftool JSON ends early");
        return _text[_at];
    }
    void _expect(char c) {
        if (_peek() != c)
            throw std::runtime_error(std::string("exiftool JSON: expected ") + c + " at " + std::to_string(_at));
        ++_at;
    }
    std::string _string() {
        _expect('"');
        std::string value;
        // Reads the characters directly, not through `_peek`, which would drop the blanks inside a
        // string.
        while (_at < _text.size() && _text[_at] != '"') {
            char c = _text[_at++];
            if (c == '\\' && _at < _text.size()) {
                c = _text[_at++];
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c == 'u') {
                    const auto code = std::stoul(_text.substr(_at, 4), nullptr, 16);
                    _at += 4;
                    value += code < 0x80 ? std::string(1, static_cast<char>(code)) : std::string("?");
                    continue;
                }
            }
            value += c;
        }
        ++_at;
        return value;
    }
    ExifToolValue _value() {
        const char c = _peek();
        if (c == '"') return _string();
        if (c == '[' || c == '{') {
            const size_t start = _at;
            int depth = 0;
            // The cursor stands on the opening bracket, so the first round raises the depth to 1.
            // For [1,[2]] it goes 1, 2, 1, 0 and the whole text is kept.
            do {
                if (_text[_at] == '[' || _text[_at] == '{') ++depth;
                if (_text[_at] == ']' || _text[_at] == '}') --depth;
                ++_at;
            } while (depth > 0 && _at < _text.size());
            return _text.substr(start, _at - start);
        }
        size_t used = 0;
        const double number = std::stod(_text.substr(_at), &used);
        // `used` is the length of the number, which leaves the cursor on the comma or brace after
        // it. A bare true or null makes std::stod throw.
        _at += used;
        return number;
    }

    // Held by reference: the string must outlive the parser.
    const std::string& _text;
    size_t _at = 0;
};

// `exiftool -j -n -G` of `path`.
inline ExifToolTags exifToolTags(const std::string& path) {
    const auto output = runCommand("exiftool -j -n -G " + shellQuoted(path));
    if (output.status != 0) throw std::runtime_error("exiftool failed on " + path + ": " + output.text);
    return ExifToolJsonParser(output.text).parse();
}

} // namespace kavro_test
