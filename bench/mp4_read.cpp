// Reading the metadata of a 200 MB MP4 file: the library's reader against libexiv2's video reader in the same
// process, and against the floor of a plain read of the same header bytes (the file-type and movie boxes).
// Two layouts: the movie box after the media data (where a recording ends it) and before it (faststart).
//
// The files are made in the set-up: ffmpeg writes a short clip (H.264 and AAC), and its media-data box is
// padded to 200 MB, which leaves every sample offset valid. They lie in a temporary folder, removed at exit,
// and stay in the page cache, so the figures compare parsing and seeking, not the disk.

#include "files/Mpeg4Parser.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint64_t targetSize = 200'000'000;

struct Range {
    uint64_t offset;
    uint64_t length;
};

// One padded clip and where its header boxes lie.
struct BenchFile {
    std::filesystem::path path;
    std::vector<Range> header; // the "ftyp" and "moov" boxes
};

uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Rewrites the clip at `source` into `target` with its media-data box grown to make the file `targetSize` long.
BenchFile padMediaData(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::ifstream in(source, std::ios::binary);
    const std::vector<uint8_t> clip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const uint64_t padding = targetSize - clip.size();
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    BenchFile file{target, {}};
    uint64_t written = 0;
    for (uint64_t at = 0; at + 8 <= clip.size();) {
        const uint32_t size = bigEndian32(&clip[at]);
        const std::string type(reinterpret_cast<const char*>(&clip[at + 4]), 4);
        if (size < 8 || at + size > clip.size())
            throw std::runtime_error("unexpected box layout in " + source.string());
        const auto* bytes = reinterpret_cast<const char*>(&clip[at]);
        if (type == "mdat") {
            const uint64_t grown = size + padding;
            const uint8_t header[4] = {uint8_t(grown >> 24), uint8_t(grown >> 16), uint8_t(grown >> 8), uint8_t(grown)};
            out.write(reinterpret_cast<const char*>(header), 4);
            out.write(bytes + 4, size - 4);
            const std::vector<char> zeros(1 << 20);
            for (uint64_t left = padding; left > 0;) {
                const uint64_t chunk = std::min<uint64_t>(left, zeros.size());
                out.write(zeros.data(), static_cast<std::streamsize>(chunk));
                left -= chunk;
            }
            written += grown;
        } else {
            if (type == "ftyp" || type == "moov") file.header.push_back({written, size});
            out.write(bytes, size);
            written += size;
        }
        at += size;
    }
    if (!out || written != targetSize) throw std::runtime_error("could not write " + target.string());
    return file;
}

class BenchFiles {
public:
    static const BenchFiles& get() {
        static const BenchFiles files;
        return files;
    }

    BenchFile moovLast;
    BenchFile moovFirst;

private:
    BenchFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavro-mp4-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        const std::string clip = (folder / "clip.mp4").string(), fast = (folder / "fast.mp4").string();
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=4"
            " -f lavfi -i sine=sample_rate=48000:duration=4 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 '" +
            clip + "' -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 -movflags +faststart '" + fast + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed (is it installed?)");
        moovLast = padMediaData(clip, folder / "moov-last.mp4");
        moovFirst = padMediaData(fast, folder / "moov-first.mp4");
    }
    ~BenchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
};

void readWithKavro(benchmark::State& state, const BenchFile& file) {
    for (auto _ : state) {
        const libkavro::mpeg4::Mpeg4Parser parser(file.path);
        const auto* movie = std::get_if<libkavro::mpeg4::Mpeg4Movie>(&parser.result);
        if (!movie || movie->videoTracks.size() != 1) state.SkipWithError("the reader found no video track");
        benchmark::DoNotOptimize(movie);
    }
}

void readWithExiv2(benchmark::State& state, const BenchFile& file) {
    Exiv2::XmpParser::initialize();
    for (auto _ : state) {
        auto image = Exiv2::ImageFactory::open(file.path.string());
        image->readMetadata();
        const auto& xmp = image->xmpData();
        if (xmp.findKey(Exiv2::XmpKey("Xmp.video.Width")) == xmp.end()) state.SkipWithError("libexiv2 found no width");
        benchmark::DoNotOptimize(xmp.count());
    }
}

void readHeaderBytes(benchmark::State& state, const BenchFile& file) {
    std::vector<char> buffer;
    for (auto _ : state) {
        std::ifstream in(file.path, std::ios::binary);
        for (const auto& [offset, length] : file.header) {
            buffer.resize(length);
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(buffer.data(), static_cast<std::streamsize>(length));
        }
        if (!in) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
}

void BM_Kavro_MoovLast(benchmark::State& state) { readWithKavro(state, BenchFiles::get().moovLast); }
void BM_Exiv2_MoovLast(benchmark::State& state) { readWithExiv2(state, BenchFiles::get().moovLast); }
void BM_PlainRead_MoovLast(benchmark::State& state) { readHeaderBytes(state, BenchFiles::get().moovLast); }
void BM_Kavro_MoovFirst(benchmark::State& state) { readWithKavro(state, BenchFiles::get().moovFirst); }
void BM_Exiv2_MoovFirst(benchmark::State& state) { readWithExiv2(state, BenchFiles::get().moovFirst); }
void BM_PlainRead_MoovFirst(benchmark::State& state) { readHeaderBytes(state, BenchFiles::get().moovFirst); }

BENCHMARK(BM_Kavro_MoovLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Exiv2_MoovLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead_MoovLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kavro_MoovFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Exiv2_MoovFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead_MoovFirst)->Unit(benchmark::kMicrosecond);

} // namespace
