/*
 * Cuts SQL text at each semicolon without parsing it; the pieces are views into the caller's
 * buffer, which must outlive them.
 */
#include "db/DatabaseScript.h"

#include <cctype>

namespace libkavro {

std::vector<std::string_view> splitScriptStatements(std::string_view script) {
    std::vector<std::string_view> statements;
    std::size_t start = 0;
    for (std::size_t end = script.find(';'); end != std::string_view::npos; end = script.find(';', start)) {
        while (start < end && std::isspace(static_cast<unsigned char>(script[start]))) {
            ++start;
        }
        // Two semicolons with only blanks between them give an empty statement.
        statements.push_back(script.substr(start, end - start));
        start = end + 1;
    }
    return statements;
}

} // namespace libkavro
