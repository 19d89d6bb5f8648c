#include "queue/ptp/ProtocolRecording.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "queue/ptp/IPPTOperationConnection.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace libkavro {

namespace {

// How many taken names are passed over before the recording of one transaction is given up.
constexpr int MaxTakenNames = 1000;

// A stream on the very file behind `fd`. Opened through the descriptor's own entry, not the name, so that
// whatever is put at the name after it was created (a link elsewhere) is never written. The file is new and
// empty: it is opened without truncating.
std::shared_ptr<std::ofstream> streamOnDescriptor(int fd) {
    auto stream = std::make_shared<std::ofstream>("/proc/self/fd/" + std::to_string(fd),
                                                  std::ios::binary | std::ios::in | std::ios::out);
    return stream->is_open() ? stream : nullptr;
}

} // namespace

LibraryMutex ProtocolRecording::baseFolderMutex;
std::optional<std::string> ProtocolRecording::baseFolder;
HeldFolder ProtocolRecording::held;
std::string ProtocolRecording::heldFor;

void ProtocolRecording::activate(std::optional<std::string> folder) {
    std::lock_guard lock(baseFolderMutex);
    baseFolder = std::move(folder);
    // Set again, the folder is looked up again by its name.
    held = {};
    heldFor.clear();
}

HeldFolder ProtocolRecording::heldFolder(const std::string& base, std::error_code& error) {
    {
        std::lock_guard lock(baseFolderMutex);
        if (held.valid() && heldFor == base) {
            error.clear();
            return held;
        }
    }
    HeldFolder opened = HeldFolder::openRoot(base, error);
    if (!opened.valid()) return {};
    std::lock_guard lock(baseFolderMutex);
    // Another transaction may have opened it meanwhile: the first one kept stays the one held. Recording switched
    // elsewhere meanwhile keeps nothing.
    if (held.valid() && heldFor == base) return held;
    if (baseFolder == base) {
        held = opened;
        heldFor = base;
    }
    return opened;
}

std::optional<std::string> ProtocolRecording::basePath() {
    std::lock_guard lock(baseFolderMutex);
    return baseFolder;
}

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
    std::replace(fileName.begin(), fileName.end(), '/', '_');
    const uint32_t count = owner->incrementOperationCount(fileName + argumentText);
    if (!argumentText.empty()) fileName.append(".").append(argumentText);
    fileName.append(".").append(std::to_string(count)).append(".resp");
    return *baseFolder + "/" + fileName;
}

std::shared_ptr<std::ofstream>
ProtocolRecording::openNewFile(const std::string& baseFolder,
                               const std::function<std::optional<std::string>()>& nextPath) {
    std::error_code error;
    const HeldFolder folder = heldFolder(baseFolder, error);
    for (int attempt = 0; attempt < MaxTakenNames; ++attempt) {
        const auto path = nextPath();
        if (!path) return nullptr;
        NewFile file;
        if (folder.valid()) {
            file = folder.createFile(std::filesystem::path(*path).filename().string(), Disposition::New, error);
            if (!file && error == std::errc::file_exists) continue;
        }
        if (!file) {
            errno = error.value();
            LogStream::error(DefaultLogTag) << getErrnoString("Could not create protocol recording " + *path);
            return nullptr;
        }
        LogStream::info(DefaultLogTag) << "Open file recorder to path: " << *path;
        auto stream = streamOnDescriptor(file.fd());
        if (!stream) {
            LogStream::error(DefaultLogTag) << "Could not open protocol recording " << *path;
            return nullptr; // the file made goes with `file`
        }
        file.commit(); // kept; the stream has its own descriptor
        return stream;
    }
    LogStream::error(DefaultLogTag) << "No free protocol recording name after " << MaxTakenNames << " attempts";
    return nullptr;
}

} // namespace libkavro
