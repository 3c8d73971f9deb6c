// Writes the seed recordings of the recording_file harness into the folder
// given as argument, with the recording writer itself: settings and two
// small raw frames, once per chunk compression, and one file cut off
// inside its data section. Run by fuzz/make_corpus.py.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "record/recording_file.h"

namespace fs = std::filesystem;
using namespace lirex;

namespace {

bool write_recording(const fs::path& path, mcap::Compression compression)
{
    record::RecordingOptions options;
    options.compression = compression;
    options.chunk_size = 256;  // a chunk for about each message
    record::RecordingFile file;
    if (!file.open(path.string(), options)) {
        return false;
    }
    record::SettingsMessage settings;
    settings.realtime_ns = 1'000'000'000;
    settings.reason = "start";
    settings.module_settings = true;
    settings.pulsing = {0, 4, 1, 8, 0, 0};
    settings.data_format = 1;
    settings.layout = {1, 8, 4, 2, 4, 2, 16, 4};
    settings.stream_formats = {{8, 2, 16, 333'333}};
    settings.stream_format_index = 0;
    settings.calibration = {0x08, 0xD7, 0xD1, 0xFE, 2, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> pixels(32);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 37);
    }
    bool ok = static_cast<bool>(file.write_settings(settings));
    for (uint64_t n = 1; ok && n <= 2; ++n) {
        record::RawFrameMessage frame;
        frame.sequence = n;
        frame.realtime_ns = static_cast<int64_t>(1'000'000'000 + n * 33'333'333);
        frame.monotonic_ns = frame.realtime_ns;
        frame.data_format = 1;
        frame.channels = 2;
        frame.layout = settings.layout;
        frame.data = pixels.data();
        frame.size = pixels.size();
        ok = static_cast<bool>(file.write_raw(frame));
    }
    return ok && static_cast<bool>(file.finish({2, 0, 0, 0}));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    const struct {
        const char* name;
        mcap::Compression compression;
    } kinds[] = {{"recording-none", mcap::Compression::None},
                 {"recording-lz4", mcap::Compression::Lz4},
                 {"recording-zstd", mcap::Compression::Zstd}};
    for (const auto& kind : kinds) {
        if (!write_recording(folder / kind.name, kind.compression)) {
            std::fprintf(stderr, "cannot write %s\n", kind.name);
            return 1;
        }
    }
    // The uncompressed one cut off two thirds in: no footer, no summary.
    std::ifstream in(folder / "recording-none", std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bytes.resize(bytes.size() * 2 / 3);
    std::ofstream(folder / "recording-cut", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return 0;
}
