// The MP4/QuickTime metadata reader on arbitrary bytes: it must end, without a fault, in a movie or an error; a
// movie then reaches the public record without a conversion out of range.

#include "files/MetadataLoading.h"
#include "files/Mpeg4Parser.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const libkavro::mpeg4::Mpeg4Parser parser(std::span(data, size), "fuzz.mp4");
    if (const auto* movie = std::get_if<libkavro::mpeg4::Mpeg4Movie>(&parser.result)) {
        // A movie always has a video track, and the walk keeps a bounded number of tracks.
        if (movie->videoTracks.empty()) __builtin_trap();
        if (movie->videoTracks.size() + movie->audioTracks.size() > libkavro::mpeg4::Mpeg4Parser::maxTracks)
            __builtin_trap();
        const libkavro::Metadata metadata = libkavro::videoMetadata(*movie);
        if (!metadata.video || metadata.video->durationMs < 0) __builtin_trap();
        for (const auto& track : metadata.video->videoTracks) {
            if (track.width < 0 || track.height < 0) __builtin_trap();
        }
    }
    return 0;
}
