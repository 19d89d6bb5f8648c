#pragma once

#include "CacheRoot.h"
#include "CameraAccess.h"
#include "foundation/SettingValue.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The download of each image the camera announces (RequestObjectTransfer): the object's info, the object streamed
// into the cache folder under a numbered temporary name, the file renamed to the camera's own name where that name is
// usable, the host told ("objectWasAdded", then "fileDownloadComplete"), and the camera told the transfer is over.
//
// Guarantees:
// - The object is fetched in pieces (GetPartialObject of at most `DefaultPieceSize` bytes each), each piece written to
//   disk as it arrives: memory stays a few pieces whatever the object's size, every transaction is bounded by its
//   piece (the transport's wait judges a piece, so a large object that keeps arriving is never cut off), and a
//   transport's retry sends only the piece again. Each camera transaction of a transfer (object info, a piece, the
//   end of transfer) holds the transport's request lock; every disk write, the rename and the host's messages run
//   with it let go, so captures and setting reads never wait behind the disk.
// - Two transfers never overlap: a run holds `_sequenceMutex` from start to end; the counters change only under it.
//   It is taken before the request lock, so `run` must not be called with the request lock held.
// - The bytes are written under the temporary name's incomplete form ("1.JPG.incomplete"), claimed exclusively in the
//   cache folder held open (CacheRoot) when its number is chosen: a number whose temporary or incomplete name is
//   taken is passed over, so nothing earlier is overwritten and nothing is written through a planted link. The claim's
//   descriptor is the file from there on: the writer writes into it, the name in it is read from it, and the rename
//   moves it only as itself, so another's file put at the incomplete name is never written, named or reported. Only
//   the whole file is renamed to its image name, so a program ended mid-write leaves no cut image, only an incomplete
//   name that the next start removes; and the host is told only while the cache path still leads to the folder held. A
//   camera's name becomes a file name only as one plain component that is none of the library's own entries; otherwise
//   the file keeps its temporary name.
// - No image is retired on the camera before it is on disk: the camera is told the transfer is over only once the
//   file is whole under its name (after the host's messages), or kept under its temporary name when the rename
//   failed. A failed or incomplete fetch (the camera sent other than the object's known size), a failed write, a
//   claim that failed, or an object info the transport gave up on leave the object announced for the next pass (a
//   catch-up, or the connect's), and no file; a program stopped mid-transfer costs at most the fetch. The camera is
//   not told the end of a transfer it never began (it answered that it holds none): that end would retire an object
//   announced in between.
// - Each image reaches the host once: when the end of a delivered object's transfer does not reach the camera (an
//   unplug, a refusal), the object is remembered, and the next pass that finds it offered again ends its transfer
//   without fetching or reporting it again.
class ImageTransfer {
public:
    // Downloads into `cache`, held by the program from its start; none when the program has no cache folder (every
    // transfer then ends the camera's object and reports nothing).
    ImageTransfer(std::shared_ptr<CameraAccess> cameraAccess, std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                  std::shared_ptr<const CacheRoot> cache);
    // As above on the folder at `cacheDirectory`, opened here once (see `openCacheRoot`).
    ImageTransfer(std::shared_ptr<CameraAccess> cameraAccess, std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                  const std::filesystem::path& cacheDirectory);

    // The folder at `cacheDirectory`, opened once; none (logged) when it cannot be.
    static std::shared_ptr<const CacheRoot> openCacheRoot(const std::filesystem::path& cacheDirectory);

    // Points a test can hold a transfer at; each runs on the transfer's thread.
    struct Hooks {
        // The object's first piece is fetched and the request lock let go; its file at this path is about to be
        // written.
        std::function<void(const std::filesystem::path&)> writing;
    };

    // One transfer. `fileFormat` is the camera's FILE_FORMAT as last read.
    void run(libkavro::SettingValue fileFormat);
    // Transfers every object the camera holds for the program, oldest first, until it answers that none waits,
    // `FailedTransfersInARow` transfers failed (the object stays offered) or the connection is gone. `fileFormat` is
    // read before each object. A request the platform dropped or joined with another costs no image: the catch-up
    // takes its object too, and a failure cut short by the camera is tried again here, not only at the next request.
    void catchUp(const std::function<libkavro::SettingValue()>& fileFormat);
    // Bounds what a camera that fails every fetch costs each request.
    static constexpr int FailedTransfersInARow = 3;
    // Starts no further transfer and waits up to `within` for the one under way, so that a stop lets a transfer
    // nearly done end with its image delivered and retired; false when it still runs.
    bool finish(std::chrono::milliseconds within);
    // Set before any transfer runs.
    void setHooks(Hooks hooks) { _hooks = std::move(hooks); }
    // The most bytes one transaction of a download asks for; set before any transfer runs.
    void setPieceSize(uint32_t bytes) { _pieceSize = bytes; }
    static constexpr uint32_t DefaultPieceSize = 4 * 1024 * 1024;

private:
    enum class Outcome {
        DONE,       // the camera was told the transfer is over: its object is retired, whether or not it arrived
        NONE_WAITS, // the camera holds no object for the program
        FAILED,     // the object's info could not be read
    };
    // Under `_sequenceMutex`: whether a run may start (no stop began), marking it under way; and its end.
    bool _beginRun();
    void _endRun();
    // One transfer under `_sequenceMutex`.
    Outcome _transfer(libkavro::SettingValue fileFormat);
    // Claims the first free number from `_fileCounter` on for a file of `extension`, moving `_fileCounter` to it;
    // none when no name could be made.
    std::optional<CacheRoot::Download> _claim(const std::string& extension);
    std::string _finalName(const std::string& cameraName, const CacheRoot::Download& download) const;
    // Fetches the object piece by piece into `writer`, each piece's transaction under the request lock and its write
    // after it; false (the cause logged) unless the whole object arrived and was written.
    bool _fetchInPieces(const libkavro::IPPTObjectInfo& info, libkavro::ResponseFileWriter& writer,
                        const std::filesystem::path& incompletePath,
                        std::unique_lock<libkavro::LibraryRecursiveMutex>& request);
    // Tells the camera the transfer of `info`'s object is over; when that does not reach it, remembers the object.
    void _endTransfer(std::unique_lock<libkavro::LibraryRecursiveMutex>& request, const libkavro::IPPTObjectInfo& info);

    const std::shared_ptr<CameraAccess> _cameraAccess;
    const std::shared_ptr<libkavro::USBCameraDelegate> _delegate;
    const std::shared_ptr<const CacheRoot> _cache; // held from the program's start; its operations are thread-safe
    const std::filesystem::path _cacheDirectory;   // the path the folder was opened at, for the host's reports
    Hooks _hooks;
    // A stop's wait for the transfer under way: a condition, not a timed lock, which the thread checker cannot follow.
    std::mutex _runMutex; // guards `_finishing` and `_running`; taken inside `_sequenceMutex`, never around a transfer
    std::condition_variable _runEnded;
    bool _finishing = false; // no run starts once it is set
    bool _running = false;
    std::mutex _sequenceMutex; // held for a whole run; guards the members below; taken before the request lock
    uint32_t _captureId = 1;   // the last id handed out; the first image reports 2
    uint32_t _fileCounter = 1;
    bool _pairToggle = false;
    // The object delivered last whose end did not reach the camera, until the camera no longer offers it.
    std::optional<libkavro::IPPTObjectInfo> _delivered;
    uint32_t _pieceSize = DefaultPieceSize;
};
