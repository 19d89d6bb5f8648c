#!/usr/bin/env bash
# Makes the video fixtures of the MP4 reader's tests with ffmpeg, and beside each one <file>.probe: what
# ffprobe says of it (`-show_streams -show_format -of json`, flattened to one "key=value" line per value,
# e.g. "streams.0.codec_tag_string=avc1"), plus the HEVC tier from ffmpeg's header trace. Tiny pictures of a
# fraction of a second; the tests make them once into a shared temporary folder (tests/support/VideoFixtures.h).
#   tests/data/make-video-fixtures.sh OUTPUT_DIR
set -euo pipefail
out=${1:?usage: make-video-fixtures.sh OUTPUT_DIR}
mkdir -p "$out"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
stamp=(-metadata "creation_time=2023-12-31T00:00:00Z")
x265=(-c:v libx265 -tag:v hvc1)

# One ffmpeg run writes every file (starting ffmpeg costs more than encoding these). Inputs: 0 a picture,
# 1 a 48 kHz tone, 2 a 96 kHz tone. The files:
# - H.264 in high, main, high 10 and high 4:4:4 profiles; with AAC, the movie box after the media data as
#   ffmpeg writes by default, or first (faststart);
# - HEVC in its "hvc1" form, with profiles and levels in and out of the reader's tables;
# - QuickTime: ProRes with big-endian PCM ("twos"), with 96 kHz PCM (an "lpcm" entry of version 2), alone;
#   H.264 with AAC, for which ffmpeg writes a sound description of version 1;
# - the AAC track before the H.264 one, so the first time-to-sample table is the audio track's.
# AAC in MP4 is stereo throughout: an MP4 sound entry holds the template channel count 2 whatever the stream.
ff -f lavfi -i "testsrc=size=64x48:rate=25:duration=0.4" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.4" \
  -f lavfi -i "sine=frequency=440:sample_rate=96000:duration=0.4" \
  -map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -profile:v high -c:a aac -ac 2 "${stamp[@]}" \
  "$out/h264-high-aac.mp4" \
  -map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -profile:v main -c:a aac -ac 2 -movflags +faststart \
  "$out/h264-main-faststart.mp4" \
  -map 0:v -c:v libx264 -pix_fmt yuv420p10le -profile:v high10 "$out/h264-high10.mp4" \
  -map 0:v -c:v libx264 -pix_fmt yuv444p -profile:v high444 "$out/h264-high444.mp4" \
  -map 0:v -map 1:a "${x265[@]}" -pix_fmt yuv420p -x265-params "log-level=error:level-idc=31" -c:a aac -ac 2 \
  "${stamp[@]}" "$out/hevc-main.mp4" \
  -map 0:v "${x265[@]}" -pix_fmt yuv420p10le -x265-params "log-level=error:level-idc=51" -movflags +faststart \
  "$out/hevc-main10.mp4" \
  -map 0:v "${x265[@]}" -pix_fmt yuv444p -x265-params "log-level=error" "$out/hevc-rext.mp4" \
  -map 0:v -map 1:a -c:v prores_ks -profile:v 3 -c:a pcm_s16be "${stamp[@]}" "$out/prores-hq-twos.mov" \
  -map 0:v -map 2:a -c:v prores_ks -profile:v 0 -c:a pcm_s16le -ac 2 "$out/prores-proxy-lpcm.mov" \
  -map 0:v -c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le "$out/prores-4444.mov" \
  -map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -c:a aac "$out/h264-aac.mov" \
  -map 1:a -map 0:v -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 "$out/aac-first-h264.mp4"

# Rotation metadata, set on stream copies.
rotations=()
for degrees in 90 180 270; do
  rotations+=(-map 0 -c copy -metadata:s:v "rotate=$degrees" "$out/h264-rotate$degrees.mp4")
done
ff -i "$out/h264-main-faststart.mp4" "${rotations[@]}"

# ffprobe's JSON, flattened in one python run for all files.
printf '%s\0' "$out"/*.mp4 "$out"/*.mov |
  xargs -0 -n 1 -P 4 sh -c 'ffprobe -v error -show_streams -show_format -of json "$0" >"$0.json"'
python3 - "$out"/*.json <<'PYTHON'
import json, sys
def walk(prefix, value, lines):
    if isinstance(value, dict):
        for key, inner in value.items(): walk(f"{prefix}.{key}" if prefix else key, inner, lines)
    elif isinstance(value, list):
        for index, inner in enumerate(value): walk(f"{prefix}.{index}", inner, lines)
    else:
        lines.append(f"{prefix}={value}")
for name in sys.argv[1:]:
    lines = []
    with open(name) as source: walk("", json.load(source), lines)
    with open(name[:-len(".json")] + ".probe", "w") as target: target.write("\n".join(lines) + "\n")
PYTHON
rm -f "$out"/*.json

# ffprobe does not show the HEVC tier; ffmpeg's header trace does.
for file in "$out"/hevc-*.mp4; do
  tier=$(ffmpeg -nostdin -hide_banner -i "$file" -c copy -bsf:v trace_headers -f null - 2>&1 |
    awk '/general_tier_flag/ { print $NF; exit }')
  echo "trace.general_tier_flag=${tier:?no tier in $file}" >>"$file.probe"
done
