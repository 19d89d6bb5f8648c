#include "files/EmbeddedJpg.h"

#include "files/Exif.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "foundation/StreamCopy.h"

#include <filesystem>
#include <fstream>

namespace libkavro {

namespace {

Result failure(ResultCode code, const std::string& message) {
    logMessage(LogLevel::ERROR, message, DefaultLogTag);
    return Result(code, makeResultPayload());
}

// Removes what an interrupted copy left behind, but never a device or anything else that is not a plain file.
void removeIncompleteOutput(const std::string& output) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(output, ignored)) {
        std::filesystem::remove(output, ignored);
    }
}

bool opensAsJpeg(const ExifDataSource& source, uint64_t offset) {
    constexpr uint16_t startOfImage = 0xFFD8;
    const auto head = source.getBytes(offset, 2);
    RawDataReader reader(head, MSB_FIRST);
    return reader.hasBytesAvailable(2) && reader.getUint16() == startOfImage;
}

} // namespace

Result extractLargestEmbeddedJpg(const std::string& source, const std::string& output) {
    std::ifstream in(source, std::ios::binary | std::ios::ate);
    if (!in) {
        return failure(ResultCode::DOES_NOT_EXIST, "extractEmbeddedJpg: Could not open source file");
    }
    const auto end = in.tellg();
    const uint64_t sourceSize = end < 0 ? 0 : static_cast<uint64_t>(end);

    const Exif exif(source);
    if (!exif.loaded) {
        return failure(ResultCode::DOES_NOT_EXIST, "extractEmbeddedJpg: Failed to load exif information");
    }
    // The reader lists the previews shortest first.
    const auto& previews = exif.result.embeddedJpgs;
    if (previews.empty()) {
        return failure(ResultCode::DOES_NOT_EXIST, "extractEmbeddedJpg: Could not find any embedded images");
    }
    const ExifResult::EmbeddedJpg& largest = previews.back();
    // Written so that offsets and lengths near the top of the range cannot wrap around.
    if (largest.offset > sourceSize || largest.length > sourceSize - largest.offset) {
        return failure(ResultCode::OPERATION_FAILED, "extractEmbeddedJpg: invalid embedded offset");
    }

    in.seekg(static_cast<std::streamoff>(largest.offset));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) {
        return failure(ResultCode::DOES_NOT_EXIST, "extractEmbeddedJpg: Could not open output file");
    }
    // The directories only say where a preview lies; bytes that do not open with the start-of-image
    // marker are no JPEG, and handing them on as one would only fail later, in whoever shows them.
    if (!opensAsJpeg(*exif.source, largest.offset)) {
        out.close();
        removeIncompleteOutput(output);
        return failure(ResultCode::OPERATION_FAILED, "extractEmbeddedJpg: embedded image is not a JPEG");
    }
    const uint64_t copied = copyStream(in, out, largest.length);
    // Bytes still in the stream's buffer are only written by the close, which may fail as well.
    out.close();
    if (copied != largest.length || out.fail()) {
        removeIncompleteOutput(output);
        return failure(ResultCode::OPERATION_FAILED, "extractEmbeddedJpg: Could not write the whole embedded image");
    }
    return Result(ResultCode::SUCCESS);
}

} // namespace libkavro
