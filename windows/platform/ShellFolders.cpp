/*
 * Finds the user's documents and temporary folders, creating those it places under the home, and
 * turns platform paths into local ones. Both lookups go through platformText, whose empty result
 * means failure.
 */
#include "platform/ShellFolders.h"

#include "platform/HomeFolder.h"

#include "foundation/Utf.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// `folder` with a separator at its end, as UTF-16; empty when it is not UTF-8.
std::u16string platformText(std::string folder, bool trailingSeparator) {
    // "/tmp" becomes "/tmp/", while "/tmp/" stays as it is.
    if (trailingSeparator && (folder.empty() || folder.back() != '/')) {
        folder += '/';
    }
    try {
        return libkavro::toUtf16(folder);
    } catch (const std::range_error&) {
        return {};
    }
}

} // namespace

HRESULT SHGetFolderPathW(HANDLE, int folder, HANDLE, DWORD, LPWSTR path) {
    if (folder != CSIDL_PERSONAL || path == nullptr) {
        return E_INVALIDARG;
    }
    const std::string home = homeFolder();
    if (home.empty()) {
        return E_FAIL;
    }
    const fs::path documents = fs::path(home) / "Documents";
    std::error_code ignored; // a folder we cannot make shows up when a file in it is opened
    fs::create_directories(documents, ignored);
    const std::u16string text = platformText(documents.string(), false);
    // At most 259 units fit, as the terminating zero needs the last of the 260.
    if (text.empty() || text.size() >= MAX_PATH) {
        return E_FAIL;
    }
    std::copy(text.begin(), text.end(), path);
    path[text.size()] = u'\0';
    return S_OK;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    std::string folder;
    // An empty TMPDIR counts as unset.
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
        folder = tmpdir;
    } else if (const std::string home = homeFolder(); !home.empty()) {
        const fs::path temporary = fs::path(home) / "AppData" / "Local" / "Temp";
        std::error_code ignored;
        fs::create_directories(temporary, ignored);
        folder = temporary.string();
    } else {
        return 0;
    }
    const std::u16string text = platformText(folder, true);
    if (text.empty()) {
        return 0;
    }
    // For "/tmp/" a buffer of 6 is filled and 5 returned; a buffer of 5 stays untouched and 6 is
    // returned. A nonzero result below `bufferLength` therefore means the text was written.
    if (buffer == nullptr || text.size() + 1 > bufferLength) {
        return static_cast<DWORD>(text.size() + 1);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return static_cast<DWORD>(text.size());
}

fs::path fileSystemPath(std::u16string_view platformPath) {
    std::string text = libkavro::toUtf8(platformPath);
    // Works on UTF-8 bytes, where a backslash byte is never part of a longer character.
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(text);
}
