#pragma once

#include "disk/HeldFolder.h"
#include "foundation/LibraryMutex.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

class IPPTOperationConnection;

// Protocol recording: while a base folder is set, every PTP transaction on the network road writes the raw
// bytes of its response phase into a file of its own in that folder, named
//     <operation name, "/" as "_">[.<arguments in hex>].<count>.resp
// where the count numbers the repeats of one name and argument text on one connection.
//
// Guarantees:
// - Files are only ever created inside the base folder (the name holds no "/"), and an existing file is
//   never overwritten: a name that is taken is passed over for the next count.
// - The base folder is held open from the first recording after it was set (links on its own path are followed then:
//   the application chose it), and every recording is created exclusively relative to it, never through a link at
//   its name: moved or replaced by a link meanwhile, the folder held keeps receiving the recordings until recording
//   is set again. A folder that cannot be opened is tried again at the next recording.
// - Whether a transaction records is decided once, when its response phase starts.
//
// Threads: the base folder and the folder held are read and written under `baseFolderMutex`, from any thread. The
// counters belong to the connection.
class ProtocolRecording {
public:
    // Sets the process-wide base folder, or clears it (recording off) with an empty value or empty text.
    // The folder must exist and be writable; it is not created.
    static void activate(std::optional<std::string> folder);
    static std::optional<std::string> basePath();

    // Every argument in lower-case hexadecimal, without prefix, padding or separator: {0x10001, 2} -> "100012".
    static std::string argumentText(const std::vector<uint32_t>& arguments);
    // The path of the next recording of `name` with `argumentText` on `connection`: advances the connection's
    // counter. Empty when `baseFolder` is empty or the connection is gone.
    static std::optional<std::string> nextFilePath(const std::weak_ptr<IPPTOperationConnection>& connection,
                                                   const std::optional<std::string>& baseFolder,
                                                   const std::string& name, const std::string& argumentText);
    // Creates a new file in the folder held for `baseFolder`, named as the first path `nextPath` gives whose name is
    // not taken there, and opens it for binary writing. Empty when `nextPath` gives none, or the file cannot be
    // created (logged at ERROR).
    static std::shared_ptr<std::ofstream> openNewFile(const std::string& baseFolder,
                                                      const std::function<std::optional<std::string>()>& nextPath);

private:
    // The folder held for `base`, opened now when none is held for it yet.
    static HeldFolder heldFolder(const std::string& base, std::error_code& error);

    static LibraryMutex baseFolderMutex; // guards `baseFolder`, `held` and `heldFor`; a leaf lock
    static std::optional<std::string> baseFolder;
    static HeldFolder held;     // the base folder, held since its first recording
    static std::string heldFor; // the base folder text `held` was opened for
};

} // namespace libkavro
