#include "files/PathComponent.h"

#include <algorithm>

namespace libkavro {

namespace {

bool isOffending(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F;
}

} // namespace

bool isPlainPathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && std::none_of(name.begin(), name.end(), isOffending);
}

std::string toPlainPathComponent(const std::string& name) {
    if (name.empty()) {
        return "_";
    }
    if (name == "." || name == "..") {
        return std::string(name.size(), '_');
    }
    std::string plain = name;
    std::replace_if(plain.begin(), plain.end(), isOffending, '_');
    return plain;
}

bool isBelowFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inPath = path.begin();
    for (const auto& element : folder) {
        // A trailing separator shows up as one empty element; it adds no level.
        if (element.empty()) {
            continue;
        }
        if (inPath == path.end() || *inPath != element) {
            return false;
        }
        ++inPath;
    }
    return std::any_of(inPath, path.end(), [](const auto& element) { return !element.empty(); });
}

} // namespace libkavro
