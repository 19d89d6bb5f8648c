#pragma once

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
// - Whether a transaction records is decided once, when its response phase starts.
//
// Threads: the base folder is read and written under `baseFolderMutex`, from any thread. The counters belong
// to the connection.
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
    // Creates a new file at the first path `nextPath` gives that is not taken and opens it for binary
    // writing. Empty when `nextPath` gives none, or the file cannot be created (logged at ERROR).
    static std::shared_ptr<std::ofstream> openNewFile(const std::function<std::optional<std::string>()>& nextPath);

private:
    static LibraryMutex baseFolderMutex; // guards `baseFolder`; a leaf lock
    static std::optional<std::string> baseFolder;
};

} // namespace libkavro
