#pragma once

#include "connection/Dependencies.h"
#include "foundation/Result.h"
#include "media/MediaService.h"

#include <memory>
#include <mutex>
#include <string>

namespace libkavro {

class ConnectionServiceImpl;

// The protocol-neutral half of a connection's media catalogue and download service. It holds its connection
// weakly. The catalogue is empty for now: a listing finds nothing.
//
// Threads: every operation may be called from any thread; the catalogue's state is guarded by `_catalogueMutex`.
class MediaServiceImpl : public MediaService {
public:
    MediaServiceImpl(const Dependencies& dependencies, const std::shared_ptr<ConnectionServiceImpl>& connection);

    MediaServiceImpl(const MediaServiceImpl&) = delete;
    MediaServiceImpl& operator=(const MediaServiceImpl&) = delete;

    // Unless the catalogue is being initialised, or is initialised and `force` is false: marks it as being
    // initialised and empties it.
    virtual void initialize(bool force);

    // Writes the largest JPEG preview embedded in the image file `source` to `output`; see
    // extractLargestEmbeddedJpg (files/EmbeddedJpg.h) for the guarantees and the failures.
    static Result extractEmbeddedJpg(const std::string& source, const std::string& output);

protected:
    enum class CatalogueState {
        EMPTY,
        INITIALIZING,
        INITIALIZED,
    };

    const Dependencies _dependencies;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    mutable std::mutex _catalogueMutex; // guards `_catalogueState`; a leaf lock
    CatalogueState _catalogueState = CatalogueState::EMPTY;
};

} // namespace libkavro
