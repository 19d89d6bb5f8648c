// The sample entries of a sample-description box: which codec a track uses, its size and its profile.

#include "files/Mpeg4Parser.h"

#include "files/Mpeg4Prefetch.h"
#include "foundation/Logging.h"

#include <fmt/format.h>

namespace libkavro::mpeg4 {

namespace {

// The integer part of a track header's size. It is a signed 16.16 number: a negative one is no size at all, not a
// wrapped large one.
uint16_t cutToInteger(double size) { return size > 0 ? static_cast<uint16_t>(size) : 0; }

} // namespace

bool Mpeg4Parser::_hasRoomForTrack(const Mpeg4Movie& movie) {
    if (movie.videoTracks.size() + movie.audioTracks.size() < maxTracks) return true;
    warn(fmt::format("Mpeg4Parser: more than {} tracks.. the rest is ignored", maxTracks));
    return false;
}

Mpeg4VideoTrack Mpeg4Parser::_newVideoTrack() const {
    Mpeg4VideoTrack track;
    if (_trackHeader) track.orientation = getOrientationFromMatrix(_trackHeader->matrix);
    return track;
}

bool Mpeg4Parser::_parseSampleEntry(RawDataReader& reader, Mpeg4Movie& movie, const std::string& code) {
    const bool video = code == "avc1" || code == "hvc1";
    const auto proResProfile = lookupName(proResProfiles, std::string_view(code));
    const bool sound = code == "lpcm" || code == "mp4a" || code == "twos";
    if (!video && !proResProfile && !sound) return true;
    if (!_hasRoomForTrack(movie)) return false;

    if (sound) {
        _parseSoundEntry(reader, movie, code);
        return true;
    }
    Mpeg4VideoTrack& track = movie.videoTracks.emplace_back(_newVideoTrack());
    if (proResProfile) {
        _parseProResEntry(reader, track, *proResProfile);
    } else {
        _parseVideoEntry(reader, track, code);
    }
    return true;
}

void Mpeg4Parser::_parseProResEntry(RawDataReader& reader, Mpeg4VideoTrack& track, const std::string& profile) {
    Prefetched body(reader, 14);
    RawDataReader& fields = body.fields();
    if (!fields.hasBytesAvailable(14)) {
        warn("not enough bytes to parse ProResDecoderConfigurationRecord");
        return;
    }
    fields.skip(8); // version, revision, vendor
    const uint16_t width = fields.getUint16();
    const uint16_t height = fields.getUint16();
    track.codec = "ProRes";
    track.profile = profile;
    if (width != 0 && height != 0) {
        track.width = width;
        track.height = height;
    } else if (_trackHeader) {
        track.width = cutToInteger(_trackHeader->width);
        track.height = cutToInteger(_trackHeader->height);
    }
}

void Mpeg4Parser::_parseVideoEntry(RawDataReader& reader, Mpeg4VideoTrack& track, const std::string& code) {
    // The 70-byte body, then the decoder configuration as the entry's first child box (a header of 8 bytes,
    // then 8 bytes of an AVC or 13 of an HEVC record).
    constexpr uint64_t bodySize = 70;
    constexpr uint64_t childHeaderSize = 8;
    const uint64_t recordSize = code == "avc1" ? 8 : 13;
    Prefetched entry(reader, bodySize + childHeaderSize + recordSize);
    RawDataReader& fields = entry.fields();
    if (!fields.hasBytesAvailable(bodySize)) {
        warn("not enough bytes to parse VideoSampleDescriptionBox");
        return;
    }
    fields.skip(16); // version, revision, vendor, temporal and spatial quality
    track.width = fields.getUint16();
    track.height = fields.getUint16();
    fields.skip(14); // resolutions, data size, frame count
    fields.skip(32); // counted compressor name
    fields.skip(4);  // depth, colour-table id
    track.codec = code;

    const bool recordThere = fields.hasBytesAvailable(childHeaderSize + recordSize);
    if (recordThere) fields.skip(childHeaderSize + 1); // then the configuration version
    if (code == "avc1") {
        if (!recordThere) {
            warn("not enough bytes to parse AvcDecoderConfigurationRecord");
            return;
        }
        track.profile = lookupName(avcProfileNames, fields.getUint8());
    } else {
        if (!recordThere) {
            warn("not enough bytes to parse HevcDecoderConfigurationRecord");
            return;
        }
        const uint8_t profileByte = fields.getUint8();
        fields.skip(10);
        const uint8_t levelIdc = fields.getUint8();
        const auto profile = lookupName(hevcProfileNames, static_cast<uint8_t>(profileByte & 0x1F));
        const auto tier = lookupName(hevcTierNames, static_cast<uint8_t>((profileByte & 0x20) ? 1 : 0));
        const auto level = lookupName(hevcLevelNames, levelIdc);
        if (profile && tier && level) track.profile = fmt::format("{}@{}@{}", *profile, *tier, *level);
    }
}

void Mpeg4Parser::_parseSoundEntry(RawDataReader& reader, Mpeg4Movie& movie, const std::string& code) {
    Prefetched entry(reader, 2 + 54);
    RawDataReader& fields = entry.fields();
    const uint16_t version = fields.getUint16();
    uint32_t channels = 0;
    if (version == 2) {
        if (!fields.hasBytesAvailable(54)) {
            warn("not enough bytes to parse SoundSampleDescriptionV2Box");
            return;
        }
        // revision, vendor, four 16-bit constants, a 32-bit constant, the structure size, the sample rate
        fields.skip(30);
        channels = fields.getUint32();
    } else if (version == 0) {
        if (!fields.hasBytesAvailable(22)) {
            warn("not enough bytes to parse SoundSampleDescriptionV0Box");
            return;
        }
        fields.skip(6); // revision, vendor
        channels = fields.getUint16();
    } else {
        return;
    }
    movie.audioTracks.push_back({code, static_cast<uint8_t>(channels)});
}

} // namespace libkavro::mpeg4
