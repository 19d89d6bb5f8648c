// The vendor catalogue's listing: the object handles, then the object property lists in pages, decoded into the
// catalogue's records with the per-model corrections.
#include "media/IPPTCatalogueListing.h"

#include "connection/Dependencies.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaObjectProperties.h"
#include "media/ObjectHandles.h"
#include "media/ObjectPropertyList.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace libkavro {

namespace {

constexpr std::chrono::seconds PropListTimeout{10};

// The refusals that mean the camera has no property list: the catalogue keeps its handles.
constexpr IPPTResponseCode unsupportedPropListAnswers[] = {
    IPPTResponseCode::InvalidParameter,
    IPPTResponseCode::OperationNotSupported,
    IPPTResponseCode::SpecificationByDepthUnsupported,
    IPPTResponseCode::SpecificationByGroupUnsupported,
};

bool isEppnPtpModel(CameraModel model) {
    return model == CameraModel::KAVRO_NUBREX || model == CameraModel::KAVRO_GORVANTE ||
           model == CameraModel::KAVRO_MULDEX;
}

bool isPraskoModel(CameraModel model) {
    return model == CameraModel::KAVRO_ZEMPO || model == CameraModel::KAVRO_TEVU || model == CameraModel::KAVRO_FESK;
}

// The main file's format by the handle's low nibble, 8 counting as VIDEO on every model.
std::optional<FileFormat> propertyFileFormat(uint32_t handle) {
    switch (handle & 0xF) {
    case 1: return FileFormat::FULL_SIZE_DNG;
    case 2: return FileFormat::FULL_SIZE_JPG;
    case 8:
    case 9: return FileFormat::VIDEO;
    default: return std::nullopt;
    }
}

// What one property of a listing may change: the object, and those of its files that the handle names (null where
// the object has no such file).
struct PropertyTarget {
    MediaObjectInfo& object;
    FileInfo* main;
    FileInfo* embeddedJpg; // the JPG inside a DNG, for a DNG's handle only
    FileInfo* large;
    FileInfo* small;
    const std::weak_ptr<IPPTConnectionServiceImpl>& connection;
};

// Applies a property's value to its target; false when the value is not of the property's type.
using PropertyDecoder = bool (*)(PropertyTarget&, IPPTRawValue&);

template <typename T, void (*apply)(PropertyTarget&, const T&)>
bool decodeAs(PropertyTarget& target, IPPTRawValue& value) {
    const T* held = std::get_if<T>(&value);
    if (held) apply(target, *held);
    return held != nullptr;
}

// As decodeAs, for a value the target keeps whole: it is moved in, not copied.
template <typename T, void (*apply)(PropertyTarget&, T&&)>
bool moveAs(PropertyTarget& target, IPPTRawValue& value) {
    T* held = std::get_if<T>(&value);
    if (held) apply(target, std::move(*held));
    return held != nullptr;
}

void setSize(FileInfo& file, uint32_t value) { file.size = value; }
void setWidth(FileInfo& file, uint32_t value) { file.width = static_cast<int32_t>(value); }
void setHeight(FileInfo& file, uint32_t value) { file.height = static_cast<int32_t>(value); }
void setSmallThumbSize(FileInfo& file, uint32_t value) {
    file.size = value;
    file.width = 160;
    file.height = 120;
}

// Sets a 32-bit size or dimension of the file `slot` names, when the object has that file.
template <FileInfo* PropertyTarget::*slot, void (*set)(FileInfo&, uint32_t)>
void toFile(PropertyTarget& target, const uint32_t& value) {
    if (FileInfo* file = target.*slot) set(*file, value);
}

// The medium thumbnail, made from the large one when missing; null (logged) without a large thumbnail. Making it
// moves the object's files: the target's file pointers are stale afterwards.
FileInfo* mediumThumbOf(PropertyTarget& target) {
    if (!target.large) {
        LogStream::error(DefaultLogTag)
            << "IPPTMediaServiceImpl: could not use MediumThumb because LargeThumb is missing";
        LogStream::error(DefaultLogTag) << "Failed to find medium thumb file info";
        return nullptr;
    }
    if (FileInfo* medium = libkavro::getFileInfo(target.object, FileFormat::MEDIUM_THUMB)) return medium;
    FileInfo medium = makeFileInfo(FileFormat::MEDIUM_THUMB);
    medium.locations = target.large->locations;
    medium.name = target.large->name;
    target.object.files.push_back(std::move(medium));
    return &target.object.files.back();
}

template <void (*set)(FileInfo&, uint32_t)>
void toMediumThumb(PropertyTarget& target, const uint32_t& value) {
    if (FileInfo* medium = mediumThumbOf(target)) set(*medium, value);
}

void setOrientation(PropertyTarget& target, const uint16_t& value) {
    target.object.orientation = mapImageOrientation(value);
}

void setObjectSize(PropertyTarget& target, const uint64_t& value) {
    FileInfo& main = *target.main;
    main.size = static_cast<int64_t>(value);
    const auto connection = target.connection.lock();
    if (!connection) return;
    // Only a video's answer reads the camera's flags: a photo's does not copy the configuration (once per object).
    if (main.format == FileFormat::VIDEO) {
        main.downloadSupported = MediaUtils::isDownloadSupported(connection->getCameraConfig(), main.format, main.size);
    } else {
        main.downloadSupported = MediaUtils::isDownloadSupported(CameraConfiguration{}, main.format, main.size);
    }
}

// The main file takes the name; the object and its JPG files take its stem.
void setFileName(PropertyTarget& target, const std::string& name) {
    target.main->name = name;
    target.object.name = stripFileExtension(name);
    const std::string jpgName = target.object.name + ".JPG";
    if (target.small) target.small->name = jpgName;
    if (target.large) target.large->name = jpgName;
    if (target.embeddedJpg) target.embeddedJpg->name = jpgName;
    if (FileInfo* medium = libkavro::getFileInfo(target.object, FileFormat::MEDIUM_THUMB)) medium->name = jpgName;
}

void setDateCreated(PropertyTarget& target, std::string&& date) { target.object.creationDate = std::move(date); }

void setUniqueId(PropertyTarget& target, const std::array<uint8_t, 16>& identifier) {
    target.object.uniqueId = getUniqueIdFromObjectIdentifier(identifier);
}

// The first rating of a listing decides; a later element for the same object leaves it.
void setRating(PropertyTarget& target, const uint16_t& rating) {
    if (!target.object.favorite) target.object.favorite = rating != 0;
}

// Its type is checked, its value not kept.
void checkOnly(PropertyTarget&, const uint16_t&) {}

struct PropertyRow {
    MediaObjectProperty code;
    PropertyDecoder decode;
};

using Target = PropertyTarget; // short for the rows below

// The properties the catalogue takes from a listing; any other is passed over.
constexpr PropertyRow catalogueProperties[] = {
    {MediaObjectProperty::Orientation, decodeAs<uint16_t, setOrientation>},
    {MediaObjectProperty::SmallThumbSize, decodeAs<uint32_t, toFile<&Target::small, setSmallThumbSize>>},
    {MediaObjectProperty::EmbeddedJpgSize, decodeAs<uint32_t, toFile<&Target::embeddedJpg, setSize>>},
    {MediaObjectProperty::EmbeddedJpgHeight, decodeAs<uint32_t, toFile<&Target::embeddedJpg, setHeight>>},
    {MediaObjectProperty::EmbeddedJpgWidth, decodeAs<uint32_t, toFile<&Target::embeddedJpg, setWidth>>},
    {MediaObjectProperty::MediumThumbSize, decodeAs<uint32_t, toMediumThumb<setSize>>},
    {MediaObjectProperty::MediumThumbHeight, decodeAs<uint32_t, toMediumThumb<setHeight>>},
    {MediaObjectProperty::MediumThumbWidth, decodeAs<uint32_t, toMediumThumb<setWidth>>},
    {MediaObjectProperty::ObjectSize, decodeAs<uint64_t, setObjectSize>},
    {MediaObjectProperty::ObjectFileName, decodeAs<std::string, setFileName>},
    {MediaObjectProperty::DateCreated, moveAs<std::string, setDateCreated>},
    {MediaObjectProperty::PersistentUniqueObjectIdentifier, decodeAs<std::array<uint8_t, 16>, setUniqueId>},
    {MediaObjectProperty::RepresentativeSampleFormat, decodeAs<uint16_t, checkOnly>},
    {MediaObjectProperty::RepresentativeSampleSize, decodeAs<uint32_t, toFile<&Target::large, setSize>>},
    {MediaObjectProperty::RepresentativeSampleHeight, decodeAs<uint32_t, toFile<&Target::large, setHeight>>},
    {MediaObjectProperty::RepresentativeSampleWidth, decodeAs<uint32_t, toFile<&Target::large, setWidth>>},
    {MediaObjectProperty::Width, decodeAs<uint32_t, toFile<&Target::main, setWidth>>},
    {MediaObjectProperty::Height, decodeAs<uint32_t, toFile<&Target::main, setHeight>>},
    {MediaObjectProperty::Rating, decodeAs<uint16_t, setRating>},
};

// A listing's progress, handed to the application while the listing holds the catalogue lock: each page leaves its
// percentage here, and one delivery at a time passes on the latest through the door (on a completion thread, as the
// lock is held), so a slow application sees the latest percentage, never a backlog.
//
// Guarantees: the percentages reach `progress` one at a time, each above the one before; none after `finish` has
// returned, which delivers the last one on the listing's thread if no delivery has. `progress` is the listing's
// caller's and lives until `finish` returns: a delivery that starts later drops its percentage.
//
// Thread-safety: `reached` and `finish` on the listing's thread; the deliveries on completion threads.
class ListingProgress {
public:
    explicit ListingProgress(const std::function<void(int)>& progress) : _progress(progress) {}

    // Keeps `percent` as the latest; starts a delivery when none is on its way. Called under the catalogue lock.
    void reached(const std::shared_ptr<ListingProgress>& self, int percent) {
        {
            std::lock_guard lock(_mutex);
            _latest = percent;
            // One delivery at a time: the one on its way or running hands on this percentage too.
            if (_scheduled || _running) return;
            _scheduled = true;
        }
        deliverToApplication([self] { self->_deliver(); });
    }

    // Waits for a delivery that is running, then gives the latest percentage if it was not given. With no library
    // lock held.
    void finish() {
        std::unique_lock lock(_mutex);
        _finished = true;
        _changed.wait(lock, [this] { return !_running; });
        if (!_latest || _latest == _given) return;
        const int latest = *_latest;
        _given = latest;
        lock.unlock();
        _progress(latest);
    }

private:
    void _deliver() {
        std::unique_lock lock(_mutex);
        _scheduled = false;
        if (_finished) return;
        _running = true;
        const zun::ScopeGuard ended([this, &lock] {
            if (!lock.owns_lock()) lock.lock();
            _running = false;
            _changed.notify_all();
        });
        while (!_finished && _latest && _latest != _given) {
            const int latest = *_latest;
            _given = latest;
            lock.unlock();
            _progress(latest);
            lock.lock();
        }
    }

    const std::function<void(int)>& _progress;
    LibraryMutex _mutex; // guards the members below; a leaf lock, never held while `_progress` runs
    LibraryCondition _changed;
    std::optional<int> _latest; // the last percentage a page reached
    std::optional<int> _given;  // the last one handed to `_progress`
    bool _scheduled = false;    // a delivery is on its way and has not started
    bool _running = false;      // a delivery is handing percentages on
    bool _finished = false;
};

} // namespace

IPPTCatalogueListing::IPPTCatalogueListing(IPPTMediaServiceImpl& service, MediaCatalogue& catalogue,
                                           const Dependencies& dependencies,
                                           std::weak_ptr<IPPTConnectionServiceImpl> connection, bool useCameraUniqueIds)
    : _service(service),
      _catalogue(catalogue),
      _dependencies(dependencies),
      _connection(std::move(connection)),
      _useCameraUniqueIds(useCameraUniqueIds) {}

bool IPPTCatalogueListing::browseMediaObjects(const std::function<void(int)>& progress) {
    if (!progress) {
        std::lock_guard lock(_catalogue.mutex());
        return _browseMediaObjectsLocked(nullptr);
    }
    const auto line = std::make_shared<ListingProgress>(progress);
    bool listed = false;
    {
        std::lock_guard lock(_catalogue.mutex());
        listed = _browseMediaObjectsLocked([&line](int percent) { line->reached(line, percent); });
    }
    line->finish();
    return listed;
}

bool IPPTCatalogueListing::_browseMediaObjectsLocked(const std::function<void(int)>& progress) {
    const auto connection = _connection.lock();
    if (!connection) {
        LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: connectionService nullptr";
        return false;
    }
    const auto handlesResult = IPPTQOperationBuilder()
                                   .operationCode(IPPTOpCode::GetObjectHandles)
                                   .arguments({AllStorages})
                                   .build(connection)
                                   ->executeTyped();
    const auto* data = handlesResult->dataIfSucceeded();
    if (!data) return false;
    const auto handles = decodeObjectHandleList(*data);
    if (!handles) return false;
    const auto count = static_cast<uint32_t>(handles->size());
    LogStream::debug(DefaultLogTag) << "IPPTMediaServiceImpl: discovered " << count << " object handles";
    // The handle list may name as many objects as the data cap admits: a listing takes in no more than its bound.
    const size_t bound = _dependencies.configuration.maxListedObjects;
    const size_t taken = std::min<size_t>(count, bound);
    if (taken < count) {
        LogStream::warn(DefaultLogTag) << fmt::format(
            "IPPTMediaServiceImpl: the camera named {} objects, more than the {} one listing takes in - listing the "
            "first {}",
            count, bound, taken);
    }
    ListedHandles listed(taken);
    MediaObjectMap& objects = _catalogue.objectsLocked();
    // The model is asked once per pass over the catalogue, not once per handle or object.
    if (const auto model = _service.cameraModel()) {
        objects.reserve(objects.size() + taken);
        for (size_t i = 0; i < taken; ++i) {
            const uint32_t handle = (*handles)[i];
            if (MediaObjectInfo* object = _addObjectHandleLocked(handle, *model)) listed.add(handle, object);
        }
    }
    listed.seal();
    _catalogue.logCounts();

    uint64_t loaded = 0;
    const bool loadedAll = loadMediaObjectInfos(
        connection,
        [&](size_t items) {
            loaded += items;
            if (progress && taken > 0) progress(static_cast<int>(std::min<uint64_t>(loaded, taken) * 100 / taken));
        },
        taken, listed);
    if (!loadedAll) return false;
    _catalogue.takeFirstAsLatestLocked();
    if (const auto model = _service.cameraModel()) {
        // Each date parsed once, for the ids and the sort.
        std::vector<std::time_t> times;
        times.reserve(objects.size());
        for (const auto& object : objects) {
            times.push_back(creationTimeOf(*object));
            _patchMediaObjectLocked(*object, *model, times.back());
        }
        objects.sortByDate(times);
    } else {
        objects.sortByDate();
    }
    LogStream::debug(DefaultLogTag) << "IPPTMediaServiceImpl: finished loading metadata";
    const auto reset = IPPTQOperationBuilder()
                           .operationCode(IPPTOpCode::KAGetObjectPropList)
                           .arguments({0xFFFFFFFF, 0, 0, PropertyGroup, 1})
                           .build(connection)
                           ->executeTyped();
    if (reset->status != QCommandResult::Status::SUCCESS && reset->status != QCommandResult::Status::OBSOLETE) {
        LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: failed to execute reset camera buffer workaround";
    }
    _catalogue.setInitialized();
    return true;
}

bool IPPTCatalogueListing::loadMediaObjectInfos(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                const std::function<void(size_t)>& itemsLoaded, size_t objects,
                                                ListedHandles& listed) {
    LogStream::debug(DefaultLogTag) << "IPPTMediaServiceImpl: loading metadata for all media objects..";
    uint32_t next = 0;
    uint32_t remaining = 0;
    // Every page asked for: a camera that names one again would hold the lock and the connect for ever. Bounded by
    // the pages the objects need, as are the catalogued handles the pages named, by the catalogue.
    std::set<uint32_t> requested;
    const size_t pages = std::max<size_t>(1, (objects + PageSize - 1) / PageSize);
    const auto ending = [](const std::string& why) {
        LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: KAGetObjectPropList " << why
                                       << " - ending the listing";
        return true;
    };
    while (true) {
        LogStream::debug(DefaultLogTag) << fmt::format(
            "IPPTMediaServiceImpl: {} items remain to be browsed, requesting the next {}",
            remaining == 0 ? std::string("<unknown>") : std::to_string(remaining), PageSize);
        requested.insert(next);
        auto operation =
            IPPTQOperationBuilder()
                .operationCode(IPPTOpCode::KAGetObjectPropList)
                .arguments({next, PageSize, 0, _useCameraUniqueIds ? PropertyGroupWithIdentifier : PropertyGroup, 1})
                .socketReceiveTimeout(PropListTimeout)
                .build(connection);
        const auto result = operation->executeTyped();
        if (result->status != QCommandResult::Status::SUCCESS) {
            const auto& failed = result->getFailedData();
            const auto code = failed ? failed->responseCode : std::nullopt;
            if (code && std::find(std::begin(unsupportedPropListAnswers), std::end(unsupportedPropListAnswers),
                                  *code) != std::end(unsupportedPropListAnswers)) {
                LogStream::warn(DefaultLogTag)
                    << fmt::format("IPPTMediaServiceImpl: camera does not support KaGetObjectPropList{}",
                                   fmt::format(" ({0:#x})", codeValue(*code)));
                return true;
            }
            return false;
        }
        const auto& params = operation->responseParams;
        if (params.size() < 2) {
            LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: browse failed - KAGetObjectPropList returned too "
                                              "few response parameters ("
                                           << params.size() << ")";
            return true;
        }
        if (std::any_of(params.begin() + 2, params.end(), [](uint32_t param) { return param != 0; })) {
            LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: browse failed - KAGetObjectPropList returned "
                                              "unused parameters that are not equal to 0";
            return true;
        }
        const uint32_t before = remaining;
        next = params[0];
        remaining = params[1];
        const size_t known = listed.named();
        const auto* data = result->dataIfSucceeded();
        if (data && !data->empty()) {
            const size_t handles = processObjectMetadata(data->data(), data->size(), &listed);
            if (itemsLoaded) itemsLoaded(handles);
        }
        if (next == 0) break;
        if (requested.contains(next)) return ending(fmt::format("named the next handle {:#x} a second time", next));
        if (requested.size() >= pages) {
            return ending(fmt::format("asked for {} pages, all that {} objects need", requested.size(), objects));
        }
        if (listed.named() == known) return ending("page brought no new object");
        // A count of 0 beside a next handle is a known camera fault the listing reads past; any other must fall.
        if (before != 0 && remaining >= before) {
            return ending(fmt::format("said {} objects remain after {}", remaining, before));
        }
        if (remaining == 0) {
            LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: KAGetObjectPropList returned a next handle but 0 "
                                              "remaining objects - continuing despite incorrect response";
        }
    }
    LogStream::debug(DefaultLogTag) << "IPPTMediaServiceImpl: finished browsing";
    return true;
}

void IPPTCatalogueListing::_addFiles(MediaObjectInfo& object, uint32_t handle, FileFormat format, CameraStorage storage,
                                     CameraModel model) {
    const auto addFile = [&](FileFormat fileFormat, bool embedded) {
        const FileLocation location{handle, storage, embedded};
        if (FileInfo* file = libkavro::getFileInfo(object, fileFormat)) {
            // A handle announced again adds nothing: a camera may repeat its events without end.
            if (std::ranges::find(file->locations, location) != file->locations.end()) return;
            file->locations.push_back(location);
            if (fileFormat == FileFormat::FULL_SIZE_JPG && file->embedded && !embedded) {
                // The camera stored a JPG file as well: no longer the preview inside the DNG.
                file->embedded = false;
                file->size = -1;
                file->name.clear();
                file->width = -1;
                file->height = -1;
            }
            return;
        }
        FileInfo file = makeFileInfo(fileFormat);
        file.locations.push_back(location);
        file.embedded = embedded;
        object.files.push_back(std::move(file));
    };
    // A new object's files in one allocation, not one per file.
    if (object.files.empty()) object.files.reserve(format == FileFormat::FULL_SIZE_DNG ? 5 : 3);
    addFile(format, false);
    addFile(FileFormat::LARGE_THUMB, false);
    addFile(FileFormat::SMALL_THUMB, false);
    if (format == FileFormat::FULL_SIZE_DNG) {
        if (isEppnPtpModel(model)) addFile(FileFormat::MEDIUM_THUMB, false);
        addFile(FileFormat::FULL_SIZE_JPG, true);
    }
}

bool IPPTCatalogueListing::addObjectHandle(uint32_t handle) {
    std::lock_guard lock(_catalogue.mutex());
    const auto model = _service.cameraModel();
    return model && _addObjectHandleLocked(handle, *model);
}

MediaObjectInfo* IPPTCatalogueListing::_addObjectHandleLocked(uint32_t handle, CameraModel model) {
    const auto storage = getStorageTypeFromHandle(handle);
    const auto format = getFileFormatFromHandle(handle, model);
    if (!storage || !format) return nullptr;
    const std::string id = getObjectIdFromHandleAsString(handle);
    const auto& object = _catalogue.objectsLocked().getOrAdd(id, [&] {
        auto made = std::make_shared<MediaObjectInfo>();
        made->id = id;
        return made;
    });
    _addFiles(*object, handle, *format, *storage, model);
    return object.get();
}

size_t IPPTCatalogueListing::processObjectMetadata(const uint8_t* bytes, size_t length, ListedHandles* listed) {
    std::lock_guard lock(_catalogue.mutex());
    // A list gives an object's properties one after another: its object is looked up once per run of its handle
    // (the run cannot change which object the handle names).
    std::optional<uint32_t> handle;
    MediaObjectInfo* object = nullptr;
    std::shared_ptr<MediaObjectInfo> found; // holds `object` when the catalogue, not the listing, gave it
    return decodeObjectPropertyList(std::span<const uint8_t>(bytes, length), [&](ObjectPropertyElement& element) {
        if (element.handle != handle) {
            handle = element.handle;
            object = listed ? listed->objectOf(element.handle) : nullptr;
            if (!object) {
                found = _catalogue.objectsLocked().get(getObjectIdFromHandleAsString(element.handle));
                object = found.get();
                if (object && listed) listed->nameOther(element.handle);
            }
        }
        _applyObjectPropertyLocked(object, element.handle, element.code, element.dataType, element.value);
    });
}

void IPPTCatalogueListing::_applyObjectPropertyLocked(MediaObjectInfo* object, uint32_t handle, uint16_t code,
                                                      uint16_t dataType, IPPTRawValue& value) {
    if (!getStorageTypeFromHandle(handle)) {
        LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: ignoring media object with unknown storage type";
        return;
    }
    if (!object) return;
    const auto format = propertyFileFormat(handle);
    FileInfo* main = format ? libkavro::getFileInfo(*object, *format) : nullptr;
    if (!main && format == FileFormat::FULL_SIZE_DNG) {
        addObjectHandle(handle);
        main = libkavro::getFileInfo(*object, *format);
    }
    if (!main) {
        LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: ignoring unknown file format";
        return;
    }
    const auto row = std::ranges::find(catalogueProperties, static_cast<MediaObjectProperty>(code), &PropertyRow::code);
    if (row == std::end(catalogueProperties)) return;
    FileInfo* jpg = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG);
    PropertyTarget target{*object,
                          main,
                          format == FileFormat::FULL_SIZE_DNG && jpg && jpg->embedded ? jpg : nullptr,
                          libkavro::getFileInfo(*object, FileFormat::LARGE_THUMB),
                          libkavro::getFileInfo(*object, FileFormat::SMALL_THUMB),
                          _connection};
    if (!row->decode(target, value)) {
        LogStream::error(DefaultLogTag) << "Skipping property because it has an unexpected data type: " << dataType
                                        << ", " << code;
    }
}

void IPPTCatalogueListing::patchMediaObject(const std::shared_ptr<MediaObjectInfo>& object) {
    if (!object) return;
    std::lock_guard lock(_catalogue.mutex());
    if (const auto model = _service.cameraModel()) _patchMediaObjectLocked(*object, *model);
}

void IPPTCatalogueListing::_patchMediaObjectLocked(MediaObjectInfo& object, CameraModel model,
                                                   std::optional<std::time_t> creationTime) {
    _service.generateUniqueImageIds(object, creationTime);
    if (isPraskoModel(model)) {
        patchPraskoMediaObject(object);
    } else if (isEppnPtpModel(model)) {
        patchEppnPtpMediaObject(object);
    }
}

} // namespace libkavro
