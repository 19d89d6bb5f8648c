#pragma once

#include "foundation/CoalescedRequests.h"
#include "foundation/LibraryMutex.h"
#include "media/MediaCatalogue.h"
#include "queue/ptp/IPPTOperation.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace libkavro {

struct Dependencies;
class IPPTConnectionServiceImpl;
class IPPTMediaServiceImpl;
class QueueServiceImpl;

// The vendor catalogue's reactions to the camera's object events: a new capture (with the burst catch-up that
// compares the catalogue with the camera's handle list once a flood of captures has been read), a removed handle and
// a changed rating.
//
// Guarantees (see IPPTMediaServiceImpl::handleObjectAddedEvent for the whole of them):
// - A handle is read once at a time (merged, see CoalescedRequests), at most `MaxPendingObjectReads` at once; what a
//   full line of reads sheds is caught up from the camera's handle list, never dropped.
// - IMAGE_CAPTURED and OBJECT_ADDED come once per handle, in the order the camera announced the captures, each only
//   while the catalogue holds it.
//
// Threads: the events arrive on the camera's event thread, the reads answer on the task-queue worker; objects change
// under the catalogue's lock, the catch-up's state under its own leaf lock.
//
// Lifetime: a member of the media service, holding the service, its catalogue and its dependencies by reference.
// What outlives a call (a read's answer, a round's request) holds the events through `weakPartOf`, so it reaches them
// only while the service lives; the catch-up's state is shared with a round's task, which may outlive both.
class IPPTObjectEvents {
public:
    static constexpr size_t MaxPendingObjectReads = 256;

    IPPTObjectEvents(IPPTMediaServiceImpl& service, MediaCatalogue& catalogue, const Dependencies& dependencies,
                     std::weak_ptr<IPPTConnectionServiceImpl> connection, std::weak_ptr<QueueServiceImpl> queue);

    void handleObjectAddedEvent(uint32_t handle);
    void removeObjectHandle(uint32_t handle);
    void reloadMediaRating(const std::string& objectId);

private:
    // The reads one catch-up round asked for and how they answered; guarded by the catch-up's mutex.
    struct CatchUpReads {
        size_t asked = 0;
        size_t failed = 0;
        size_t kept = 0; // read and still catalogued
    };
    using ObjectReads = CoalescedRequests<uint32_t>;
    // Asks for the handle's object-info read, for a catch-up round when `round` is given; false when
    // `MaxPendingObjectReads` other handles are being read.
    bool _requestObjectRead(uint32_t handle, std::shared_ptr<CatchUpReads> round = nullptr);
    // The object-info read of a handle the camera announced; false when none was queued. Its answer ends `answer`.
    bool _queueObjectAddedRead(uint32_t handle, const ObjectReads::Answer& answer,
                               const std::shared_ptr<CatchUpReads>& round);
    // Announces, in the order the camera told them, the captures whose reads have answered, each only while the
    // catalogue still holds it, through `connection` (none without it). Called with the catalogue lock held.
    void _announceCapturesLocked(IPPTConnectionServiceImpl* connection);

    // The catch-up with the camera's handle list; shared with a round's task, which may outlive the service.
    struct CatchUp {
        LibraryMutex mutex; // guards the members below; a leaf lock
        // An ObjectAdded found the reads full, or a round left handles unread: the catalogue lacks some.
        bool behind = false;
        // A round's GetObjectHandles is queued or being answered, and which round that is.
        bool running = false;
        uint64_t round = 0;
        // The reads of the last round, judged once they have all answered.
        std::shared_ptr<CatchUpReads> reads;
        // A round kept none of its reads: no round runs until the camera announces an object again.
        bool stalled = false;
    };
    // Starts a round when the catalogue is behind, no round is under way and no object read is pending.
    void _catchUpWhenDrained();
    // A round's answer, on the task-queue worker: reads the handles the catalogue lacks.
    void _catchUpWith(const IPPTOperationResult& result);

    using RatingReads = CoalescedRequests<std::string>;
    // The rating read of the object; false when none was queued. Its answer ends `answer`.
    bool _queueRatingRead(const std::string& objectId, const RatingReads::Answer& answer);
    void _storeRating(const std::string& objectId, const IPPTOperationResult& result);

    IPPTMediaServiceImpl& _service;
    MediaCatalogue& _catalogue;
    const Dependencies& _dependencies;
    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    RatingReads _ratingReads;                        // by object id
    ObjectReads _objectReads{MaxPendingObjectReads}; // by object handle
    std::atomic<bool> _droppingObjectEvents{false};  // whether the last ObjectAdded found the reads full
    const std::shared_ptr<CatchUp> _catchUp = std::make_shared<CatchUp>();
    // A capture the camera announced, waiting for its read to be told in the camera's order.
    struct PendingCapture {
        std::string id;
        uint32_t handle = 0;
        std::optional<bool> read; // empty while the read runs; then whether it succeeded
    };
    std::deque<PendingCapture> _pendingCaptures; // in the camera's order; guarded by the catalogue lock
    uint64_t _capturesTold = 0;                  // captures that left the front of the list; same lock
};

} // namespace libkavro
