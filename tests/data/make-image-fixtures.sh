#!/usr/bin/env bash
# Makes the image fixtures of the metadata tests with tools written elsewhere: cjpeg (JPEG), ppm2tiff
# and tiffcp (TIFF in either byte order), tiffset, and exiftool for every Exif, GPS and XMP value.
# The results are small and checked in under tests/data/images/; run this again to remake them:
#   tests/data/make-image-fixtures.sh tests/data/images
set -euo pipefail
out=${1:?usage: make-image-fixtures.sh OUTPUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ppm() { # width height grey-level > file
  printf 'P6\n%d %d\n255\n' "$1" "$2"
  head -c $(($1 * $2 * 3)) /dev/zero | tr '\0' "\\$(printf '%03o' "$3")"
}
ppm 64 48 128 >"$work/base.ppm"
ppm 32 24 200 >"$work/thumb.ppm"
cjpeg -quality 80 "$work/base.ppm" >"$work/base.jpg"
cjpeg -quality 50 "$work/thumb.ppm" >"$work/thumb.jpg"

common=(
  -Make=Maker -Model="Model One" -ImageDescription="A test scene" -Orientation=6 -Software="Firmware 1.2"
  -ModifyDate="2023:04:05 07:00:00" -Copyright="Nobody" -ExposureTime=0.005 -FNumber=2.8 -ApertureValue=2.8
  -ISO=400 -StandardOutputSensitivity=320 -ISOSpeed=640 -SensitivityType=2
  -DateTimeOriginal="2023:04:05 06:07:08" -OffsetTimeOriginal="+02:00" -ExposureCompensation=-0.7
  -LensMake="Lens Maker" -LensModel="Zoom 24-70" -ImageUniqueID=0123456789abcdef0123456789abcdef
  -ExifImageWidth=64 -ExifImageHeight=48
  -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=11.25 -GPSLongitudeRef=W -GPSAltitude=520.5 -GPSAltitudeRef=0
  -GPSDOP=1.5 -GPSDateStamp=2023:01:02 -GPSTimeStamp=10:05:30
  -XMP:Rating=3 -XMP:CreatorTool="Camera App" -XMP:CreateDate="2023:04:05 06:07:08" -XMP-aux:SerialNumber=SN42
  -XMP-aux:Lens="Zoom 24-70"
)
thumbnail=("-ThumbnailImage<=$work/thumb.jpg" -IFD1:ImageWidth=32 -IFD1:ImageHeight=24)
quiet=(-q -q -n -overwrite_original)

# JPEG, little-endian Exif, XMP rating as an attribute.
cp "$work/base.jpg" "$out/exif-le.jpg"
exiftool "${quiet[@]}" -ExifByteOrder=II -api Compact=Shorthand "${common[@]}" "${thumbnail[@]}" "$out/exif-le.jpg"
# JPEG, big-endian Exif, XMP rating as an element.
cp "$work/base.jpg" "$out/exif-be.jpg"
exiftool "${quiet[@]}" -ExifByteOrder=MM "${common[@]}" "${thumbnail[@]}" "$out/exif-be.jpg"
# JPEG with Exif and thumbnail but no XMP.
cp "$work/base.jpg" "$out/no-xmp.jpg"
exiftool "${quiet[@]}" -ExifByteOrder=MM -Make=Maker -Model="Model One" -ExposureTime=0.005 -ExifImageWidth=64 \
  -ExifImageHeight=48 "${thumbnail[@]}" "$out/no-xmp.jpg"
# JPEG without any metadata.
cp "$work/base.jpg" "$out/plain.jpg"

# TIFF in each byte order: the full image (subfile type 0), then a JPEG-compressed reduced image (type 1).
ppm2tiff "$work/thumb.ppm" "$work/thumb.tif"
tiffcp -c jpeg -r 1000 "$work/thumb.tif" "$work/preview.tif"
ppm2tiff "$work/base.ppm" "$work/base.tif"
for order in le be; do
  flag=-L
  [ "$order" = be ] && flag=-B
  file="$out/exif-$order.tif"
  tiffcp "$flag" "$work/base.tif" "$work/preview.tif" "$file"
  tiffset -d 0 -s 254 0 "$file"
  tiffset -d 1 -s 254 1 "$file"
  compact=()
  [ "$order" = le ] && compact=(-api Compact=Shorthand)
  exiftool "${quiet[@]}" "${compact[@]}" "${common[@]}" "$file"
done
