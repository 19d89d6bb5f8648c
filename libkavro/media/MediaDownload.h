#pragma once

#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"
#include "foundation/Result.h"
#include "queue/engine/ProgressAnswerOrder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

class ConnectionServiceImpl;

// The progress of one load of one file: which whole percentage it reported last, and the order that keeps its
// reports in front of its answer. Each load has its own, so one load never swallows another's reports; its first
// report always passes.
class LoadProgress {
public:
    // True when `percentage` differs from the last one this load reported; it then becomes the last. One atomic
    // exchange, so two threads reporting the same value pass it once. Any thread.
    bool takeNew(uint16_t percentage) { return _last.exchange(percentage) != percentage; }

    // The load's progress events are fired with it, and its answer is given through it.
    const std::shared_ptr<ProgressAnswerOrder> order = std::make_shared<ProgressAnswerOrder>();

private:
    // Above any percentage: nothing reported yet.
    std::atomic<uint32_t> _last{UINT32_MAX};
};

// SUCCESS carrying the record (which may be empty) and the message.
Result makeLoadMediaResult(std::optional<LoadMediaResult> result, std::optional<std::string> message = std::nullopt);

// GetThumb's parameters for the file: {handle, size code} for SMALL_THUMB 0, LARGE_THUMB 1, the embedded
// FULL_SIZE_JPG 2 and MEDIUM_THUMB 3; empty for any other format or a file without a location.
std::vector<uint32_t> getThumbnailParameters(const FileInfo& file, FileFormat format);

// Whether a SMALL_THUMB load that ended in DOES_NOT_EXIST is retried as LARGE_THUMB: only while the connection
// lives, its configuration has RETRY_SMALL_THUMB_AS_LARGE and the model has the feature flag for it.
bool shouldRetryWithLargeThumb(const std::shared_ptr<ConnectionServiceImpl>& connection, FileFormat format,
                               const Result& result);

// The GetPartialObject chunk of a connection: on a cable 100,000 bytes (100,000,000 with LARGE_USB_CHUNKS),
// on the network by model (1,000,000 for the unlisted ones and without a connection).
uint64_t partialChunkSize(const std::shared_ptr<ConnectionServiceImpl>& connection);

// The chunk requests a chunked download makes ahead of the one in flight. The road runs one request at a time, so
// more ahead would only hold memory.
inline constexpr size_t ChunksMadeAhead = 2;

// Chunked download offsets are 32-bit on the wire: files this large are refused before any chunk.
inline constexpr int64_t ChunkedDownloadLimit = int64_t{1} << 32;

} // namespace libkavro
