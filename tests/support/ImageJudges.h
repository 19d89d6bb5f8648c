#pragma once

#include "support/ExternalTool.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace kavro_test {

// The warnings `exiftool -validate -warning` reports for a file (empty when it reports OK).
inline std::set<std::string> exifToolWarnings(const std::string& path) {
    const auto output = runCommand("exiftool -validate -warning -a -s -s -s " + shellQuoted(path));
    std::set<std::string> warnings;
    std::istringstream lines(output.text);
    std::string line;
    std::getline(lines, line); // the summary: "OK" or "N Warnings ..."
    if (output.status != 0) warnings.insert("exiftool failed: " + line);
    while (std::getline(lines, line))
        if (!line.empty()) warnings.insert(line);
    return warnings;
}

// Both judges accept a written file: exiftool finds no warning that `allowed` does not hold (the
// source's own, for instance), and exiv2 prints the file's structure without complaint.
inline void expectJudgesAccept(const std::string& path, const std::set<std::string>& allowed = {}) {
    for (const auto& warning : exifToolWarnings(path)) EXPECT_TRUE(allowed.count(warning)) << path << ": " << warning;
    const auto exiv2 = runCommand("exiv2 -pS " + shellQuoted(path));
    EXPECT_EQ(exiv2.status, 0) << exiv2.text;
    for (const char* complaint : {"rror", "arning", "xception"})
        EXPECT_EQ(exiv2.text.find(complaint), std::string::npos) << path << ":\n" << exiv2.text;
}

// Every tag of `before` but those of `changed` (and the file system's own) reads the same in `after`.
inline void expectTagsUnchanged(const ExifToolTags& before, const ExifToolTags& after,
                                const std::set<std::string>& changed) {
    for (const auto& [key, value] : before) {
        if (changed.count(key) || key.starts_with("File:") || key.starts_with("System:") || key == "SourceFile")
            continue;
        const auto found = after.find(key);
        if (found == after.end()) {
            ADD_FAILURE() << key << " is gone";
            continue;
        }
        EXPECT_EQ(found->second, value) << key;
    }
}

} // namespace kavro_test
