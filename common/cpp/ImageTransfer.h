#pragma once

#include "CameraAccess.h"
#include "foundation/SettingValue.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <cstdint>
#include <filesystem>
#include <memory>

// The download of each image the camera announces (RequestObjectTransfer): the object's info, the object streamed
// into the cache folder under a numbered temporary name, the file renamed to the camera's own name where that name is
// usable, the host told ("objectWasAdded", then "fileDownloadComplete"), and the camera told the transfer is over.
//
// Guarantees:
// - The whole sequence holds the transport's request lock, so no other thread's PTP request comes between its
//   operations and two transfers never overlap; the counters change only under that lock.
// - A temporary name never names an existing entry (a file, a folder or a link, which is not followed), so nothing
//   earlier is overwritten and nothing is written through a planted link. A camera's name becomes a file name only as
//   one plain component that is none of the library's own entries; otherwise the file keeps its temporary name.
// - A failed or incomplete download leaves no file and tells the host nothing; the camera is always told the
//   transfer is over once the object's info was asked for.
class ImageTransfer {
public:
    ImageTransfer(std::shared_ptr<CameraAccess> cameraAccess, std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                  std::filesystem::path cacheDirectory);

    // One transfer. `fileFormat` is the camera's FILE_FORMAT as last read.
    void run(libkavro::SettingValue fileFormat);

private:
    // The temporary path for a file of `extension`; moves `_fileCounter` past every number already taken by it.
    std::filesystem::path _temporaryPath(const std::string& extension);
    std::string _finalName(const std::string& cameraName, const std::filesystem::path& temporaryPath) const;

    const std::shared_ptr<CameraAccess> _cameraAccess;
    const std::shared_ptr<libkavro::USBCameraDelegate> _delegate;
    const std::filesystem::path _cacheDirectory;
    // Guarded by the delegate's request lock.
    uint32_t _captureId = 1; // the last id handed out; the first image reports 2
    uint32_t _fileCounter = 1;
    bool _pairToggle = false;
};
