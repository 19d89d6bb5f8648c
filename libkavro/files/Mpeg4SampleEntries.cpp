// The sample entries of a sample-description box: which codec a track uses, its size and its profile.

#include "files/Mpeg4Parser.h"

#include "foundation/Logging.h"

#include <fmt/format.h>

namespace libkavro::mpeg4 {

namespace {

void warn(const std::string& message) { LogStream::warn(DefaultLogTag) << message; }

// The integer part of a 16.16 size (always within the 16-bit range).
uint16_t cutToInteger(double size) { return static_cast<uint16_t>(static_cast<int32_t>(size)); }

}  // namespace

bool Mpeg4Parser::_hasRoomForTrack(const Mpeg4Movie& movie) {
    if (movie.videoTracks.size() + movie.audioTracks.size() < maxTracks) return true;
    warn(fmt::format("Mpeg4Parser: more than {} tracks.. the rest is ignored", maxTracks));
    return false;
}

Mpeg4VideoTrack Mpeg4Parser::_newVideoTrack() const {
    Mpeg4VideoTrack track;
    if (trackHeader) track.orientation = getOrientationFromMatrix(trackHeader->matrix);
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
    if (!reader.hasBytesAvailable(14)) {
        warn("not enough bytes to parse ProResDecoderConfigurationRecord");
        return;
    }
    reader.skip(8);  // version, revision, vendor
    const uint16_t width = reader.getUint16();
    const uint16_t height = reader.getUint16();
    reader.skip(2);
    track.codec = "ProRes";
    track.profile = profile;
    if (width != 0 && height != 0) {
        track.width = width;
        track.height = height;
    } else if (trackHeader) {
        track.width = cutToInteger(trackHeader->width);
        track.height = cutToInteger(trackHeader->height);
    }
}

void Mpeg4Parser::_parseVideoEntry(RawDataReader& reader, Mpeg4VideoTrack& track, const std::string& code) {
    if (!reader.hasBytesAvailable(70)) {
        warn("not enough bytes to parse VideoSampleDescriptionBox");
        return;
    }
    reader.skip(16);  // version, revision, vendor, temporal and spatial quality
    track.width = reader.getUint16();
    track.height = reader.getUint16();
    reader.skip(14);  // resolutions, data size, frame count
    reader.skip(32);  // counted compressor name
    reader.skip(4);   // depth, colour-table id
    track.codec = code;

    // The decoder configuration follows as the entry's first child box.
    constexpr uint64_t childHeaderSize = 8;
    if (code == "avc1") {
        if (!reader.hasBytesAvailable(childHeaderSize + 8)) {
            warn("not enough bytes to parse AvcDecoderConfigurationRecord");
            return;
        }
        reader.skip(childHeaderSize + 1);  // then the configuration version
        const uint8_t profileIndication = reader.getUint8();
        reader.skip(6);
        track.profile = lookupName(avcProfileNames, profileIndication);
    } else {
        if (!reader.hasBytesAvailable(childHeaderSize + 13)) {
            warn("not enough bytes to parse HevcDecoderConfigurationRecord");
            return;
        }
        reader.skip(childHeaderSize + 1);  // then the configuration version
        const uint8_t profileByte = reader.getUint8();
        reader.skip(10);
        const uint8_t levelIdc = reader.getUint8();
        const auto profile = lookupName(hevcProfileNames, static_cast<uint8_t>(profileByte & 0x1F));
        const auto tier = lookupName(hevcTierNames, static_cast<uint8_t>((profileByte & 0x20) ? 1 : 0));
        const auto level = lookupName(hevcLevelNames, levelIdc);
        if (profile && tier && level) track.profile = fmt::format("{}@{}@{}", *profile, *tier, *level);
    }
}

void Mpeg4Parser::_parseSoundEntry(RawDataReader& reader, Mpeg4Movie& movie, const std::string& code) {
    const uint16_t version = reader.getUint16();
    uint32_t channels = 0;
    if (version == 2) {
        if (!reader.hasBytesAvailable(54)) {
            warn("not enough bytes to parse SoundSampleDescriptionV2Box");
            return;
        }
        // revision, vendor, four 16-bit constants, a 32-bit constant, the structure size, the sample rate
        reader.skip(30);
        channels = reader.getUint32();
    } else if (version == 0) {
        if (!reader.hasBytesAvailable(22)) {
            warn("not enough bytes to parse SoundSampleDescriptionV0Box");
            return;
        }
        reader.skip(6);  // revision, vendor
        channels = reader.getUint16();
    } else {
        return;
    }
    movie.audioTracks.push_back({code, static_cast<uint8_t>(channels)});
}

}  // namespace libkavro::mpeg4
