// Reading the Exif summary of a 20 MB camera JPEG: this library's reader against libexiv2 on the same
// file, in the same process. The file is the exiftool-made fixture (Exif, GPS, XMP, thumbnail) with
// its scan grown to 20 MB.
#include "files/Exif.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t fileSize = 20 * 1024 * 1024;

// The fixture's bytes up to and including the scan header, then pseudo-random scan data free of
// markers, then EOI.
std::filesystem::path makeLargeJpeg() {
    std::ifstream in(std::filesystem::path(KAVRO_TEST_DATA_DIR) / "images" / "exif-le.jpg", std::ios::binary);
    const std::vector<uint8_t> fixture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t at = 2;
    while (at + 4 <= fixture.size() && fixture[at] == 0xFF && fixture[at + 1] != 0xDA)
        at += 2 + (size_t{fixture[at + 2]} << 8 | fixture[at + 3]);
    if (at + 4 > fixture.size()) throw std::runtime_error("fixture has no scan");
    const size_t headerEnd = at + 2 + (size_t{fixture[at + 2]} << 8 | fixture[at + 3]);

    std::vector<uint8_t> bytes(fixture.begin(), fixture.begin() + static_cast<long>(headerEnd));
    std::mt19937 random(42);
    while (bytes.size() < fileSize - 2) bytes.push_back(static_cast<uint8_t>(random() % 0xFF));
    bytes.insert(bytes.end(), {0xFF, 0xD9});

    const auto path = std::filesystem::temp_directory_path() / "kavro-bench-20mb.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

const std::filesystem::path& largeJpeg() {
    static const auto path = makeLargeJpeg();
    return path;
}

void BM_KavroExifSummary(benchmark::State& state) {
    const auto path = largeJpeg().string();
    for (auto _ : state) {
        libkavro::Exif exif(path);
        const auto& r = exif.result;
        if (!r.make || !r.composed.location) state.SkipWithError("summary incomplete");
        benchmark::DoNotOptimize(r.composed.fNumber);
        benchmark::DoNotOptimize(r.xmp.rating);
    }
}
BENCHMARK(BM_KavroExifSummary)->Unit(benchmark::kMicrosecond);

void BM_Exiv2ExifSummary(benchmark::State& state) {
    const auto path = largeJpeg().string();
    Exiv2::XmpParser::initialize();
    for (auto _ : state) {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        const auto& exif = image->exifData();
        const auto make = exif.findKey(Exiv2::ExifKey("Exif.Image.Make"));
        const auto latitude = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"));
        if (make == exif.end() || latitude == exif.end()) state.SkipWithError("summary incomplete");
        benchmark::DoNotOptimize(exif.findKey(Exiv2::ExifKey("Exif.Photo.FNumber")));
        benchmark::DoNotOptimize(image->xmpData().findKey(Exiv2::XmpKey("Xmp.xmp.Rating")));
    }
}
BENCHMARK(BM_Exiv2ExifSummary)->Unit(benchmark::kMicrosecond);

} // namespace
