/*
 * GoogleTest looks up `PrintTo` through the namespace of a value's type, so these overloads stand
 * beside the records they print. Each writes one braced line.
 */
#pragma once

// How test failures print the MP4 reader's records.

#include "files/Mpeg4Parser.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <ostream>

namespace libkavro::mpeg4 {

namespace print_detail {
// An empty optional prints as the bare word none; otherwise the held value needs a formatter of
// its own.
template <typename T>
std::string text(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : "none";
}
} // namespace print_detail

// Doubled braces print as one: a 1920 by 1080 track without a codec starts with {1920x1080 codec
// none.
inline void PrintTo(const Mpeg4VideoTrack& track, std::ostream* out) {
    using print_detail::text;
    *out << fmt::format("{{{}x{} codec {} profile {} orientation {}}}", track.width, track.height, text(track.codec),
                        text(track.profile), track.orientation);
}
inline void PrintTo(const Mpeg4AudioTrack& track, std::ostream* out) {
    *out << fmt::format("{{{} channels {}}}", track.codec, track.channels);
}
// The quotes keep an empty text visible.
inline void PrintTo(const KavroMakerNote& note, std::ostream* out) {
    using print_detail::text;
    *out << fmt::format("{{'{}' '{}' '{}' '{}' {} 1042 {} 1055 {}}}", note.make, note.model, note.text3, note.text4,
                        note.numbers, text(note.text1042), text(note.number1055));
}
inline void PrintTo(const Mpeg4Parser::LoadMetadataError& error, std::ostream* out) {
    *out << fmt::format("{{error {} bytes needed {}}}", error.code, print_detail::text(error.bytesNeeded));
}

} // namespace libkavro::mpeg4
