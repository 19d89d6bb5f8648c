/*
 * Chooses names for protocol recordings and creates their files without replacing an existing one.
 * `nextFilePath` builds a path from folder, name, arguments and a count kept by the connection,
 * and `openNewFile` asks its callback for further paths while the names are taken. The base folder
 * is shared by the whole process and is copied in and out under its mutex.
 */
#include "queue/ProtocolRecording.h"

#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "queue/IPPTOperationConnection.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace libkavro {

namespace {

// How many taken names are passed over before the recording of one transaction is given up.
constexpr int MaxTakenNames = 1000;

// TAKEN is worth another try with the next name; FAILED ends the search, since the cause is not
// the name being in use.
enum class Created {
    YES,
    TAKEN,
    FAILED
};

// Creates the file only when nothing (not even a dangling link) has the name yet.
Created createExclusively(const std::string& path) {
    // O_EXCL makes the test and the creation one step, so of two callers racing for a name only
    // one gets YES.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? Created::TAKEN : Created::FAILED;
    ::close(fd);
    return Created::YES;
}

} // namespace

std::mutex ProtocolRecording::baseFolderMutex;
std::optional<std::string> ProtocolRecording::baseFolder;

// An empty optional leaves `nextFilePath` without a folder, and so without a path.
void ProtocolRecording::activate(std::optional<std::string> folder) {
    std::lock_guard lock(baseFolderMutex);
    baseFolder = std::move(folder);
}

std::optional<std::string> ProtocolRecording::basePath() {
    std::lock_guard lock(baseFolderMutex);
    return baseFolder;
}

// The numbers are joined without a separator: 0x1001 and 2 give "10012".
std::string ProtocolRecording::argumentText(const std::vector<uint32_t>& arguments) {
    std::string text;
    for (uint32_t argument : arguments) text += to_hex_string(argument);
    return text;
}

std::optional<std::string> ProtocolRecording::nextFilePath(const std::weak_ptr<IPPTOperationConnection>& connection,
                                                           const std::optional<std::string>& baseFolder,
                                                           const std::string& name, const std::string& argumentText) {
    if (!baseFolder || baseFolder->empty()) return std::nullopt;
    const auto owner = connection.lock();
    if (!owner) return std::nullopt;
    std::string fileName = name;
    // A slash would make part of the name a subfolder.
    std::replace(fileName.begin(), fileName.end(), '/', '_');
    // The count is drawn per name and arguments together. Name "GetObject", arguments "10012" and
    // count 3 give "GetObject.10012.3.resp"; without arguments it is "GetObject.3.resp".
    const uint32_t count = owner->incrementOperationCount(fileName + argumentText);
    if (!argumentText.empty()) fileName.append(".").append(argumentText);
    fileName.append(".").append(std::to_string(count)).append(".resp");
    return *baseFolder + "/" + fileName;
}

std::shared_ptr<std::ofstream>
ProtocolRecording::openNewFile(const std::function<std::optional<std::string>()>& nextPath) {
    for (int attempt = 0; attempt < MaxTakenNames; ++attempt) {
        const auto path = nextPath();
        if (!path) return nullptr;
        switch (createExclusively(*path)) {
        // Continues the `for` loop, not the `switch`. The callback must offer a new name on each
        // call, or every attempt meets the same file.
        case Created::TAKEN: continue;
        case Created::FAILED:
            LogStream::error(DefaultLogTag) << getErrnoString("Could not create protocol recording " + *path);
            return nullptr;
        case Created::YES: break;
        }
        LogStream::info(DefaultLogTag) << "Open file recorder to path: " << *path;
        // The file is new and empty: open it without truncating, so that nothing else is ever replaced.
        return std::make_shared<std::ofstream>(*path, std::ios::binary | std::ios::in | std::ios::out);
    }
    LogStream::error(DefaultLogTag) << "No free protocol recording name after " << MaxTakenNames << " attempts";
    return nullptr;
}

} // namespace libkavro
