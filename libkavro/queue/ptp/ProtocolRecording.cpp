#include "queue/ptp/ProtocolRecording.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "queue/ptp/IPPTOperationConnection.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace libkavro {

namespace {

// How many taken names are passed over before the recording of one transaction is given up.
constexpr int MaxTakenNames = 1000;

// A file descriptor, closed when the holder ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Creates the file only when nothing (not even a dangling link) has the name yet; -1 with errno otherwise.
int createExclusively(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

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

void ProtocolRecording::activate(std::optional<std::string> folder) {
    std::lock_guard lock(baseFolderMutex);
    baseFolder = std::move(folder);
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
ProtocolRecording::openNewFile(const std::function<std::optional<std::string>()>& nextPath) {
    for (int attempt = 0; attempt < MaxTakenNames; ++attempt) {
        const auto path = nextPath();
        if (!path) return nullptr;
        const Descriptor created(createExclusively(*path));
        if (created.get() < 0) {
            if (errno == EEXIST) continue;
            LogStream::error(DefaultLogTag) << getErrnoString("Could not create protocol recording " + *path);
            return nullptr;
        }
        LogStream::info(DefaultLogTag) << "Open file recorder to path: " << *path;
        auto stream = streamOnDescriptor(created.get());
        if (!stream) LogStream::error(DefaultLogTag) << "Could not open protocol recording " << *path;
        return stream;
    }
    LogStream::error(DefaultLogTag) << "No free protocol recording name after " << MaxTakenNames << " attempts";
    return nullptr;
}

} // namespace libkavro
