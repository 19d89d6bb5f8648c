// Object property lists applied to a small catalogue: whatever the camera sends, the catalogue keeps its objects,
// every file keeps at least one location and at most one file per format, and nothing reads outside the list.
#include "connection/IPPTConnectionServiceImpl.h"
#include "db/DbServiceImpl.h"
#include "db/ToolServiceImpl.h"
#include "media/IPPTMediaServiceImpl.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

using namespace libkavro;

namespace {

// A connection with a task queue and a device-info service, as a connect leaves it, without a camera.
class OfflineConnection : public IPPTConnectionServiceImpl {
public:
    using IPPTConnectionServiceImpl::IPPTConnectionServiceImpl;
    void startServices() { _startQueueAndInfoService(); }
};

struct Catalogue {
    Catalogue() {
        char folder[] = "/tmp/kavro-fuzz-XXXXXX";
        if (!::mkdtemp(folder)) std::abort();
        const std::string path = folder;
        const auto dbService = std::make_shared<DbServiceImpl>(path);
        if (!dbService->initDB()) std::abort();
        Dependencies dependencies;
        dependencies.dbService = dbService;
        dependencies.toolService = std::make_shared<ToolServiceImpl>(dependencies.dbService, path);
        connection = std::make_shared<OfflineConnection>(dependencies);
        connection->startServices();
        media = std::make_shared<IPPTMediaServiceImpl>(dependencies, connection);
    }
    std::shared_ptr<OfflineConnection> connection;
    std::shared_ptr<IPPTMediaServiceImpl> media;
};

constexpr uint32_t Handles[] = {0x80000011, 0x80000012, 0xC0000022, 0x40000039, 0x80000048};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Catalogue catalogue;
    auto& media = *catalogue.media;
    media.setInitialized();
    media.initialize(true);
    for (const uint32_t handle : Handles) media.addObjectHandle(handle);
    media.processObjectMetadata(data, size);
    const auto ids = media.getAllMediaObjectIds();
    if (ids.size() != 3) std::abort(); // 0x80000048 names no format on this model
    for (const auto& id : ids) {
        const auto object = media.getObjectInfo(id);
        media.patchMediaObject(object);
        std::set<FileFormat> formats;
        for (const auto& file : object->files) {
            if (!formats.insert(file.format).second || file.locations.empty()) std::abort();
        }
    }
    return 0;
}
