/*
 * Makes small two-channel MCAP recordings in throwaway folders and reads them back for comparison.
 * sample_messages builds the expected messages, write_sample sends them through a Writer along
 * with schemas, metadata and an attachment, and read_all collects what a Reader finds into the
 * same Sent type, so a test can compare both lists field by field. The byte helpers go around
 * reader and writer, to measure, cut or forge files. A ScratchDir must outlive the use of the
 * files inside it.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "record/mcap/reader.h"
#include "record/mcap/writer.h"

namespace lirex::mcap::test {

// A fresh folder under /tmp, removed at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp replaces the X characters in place, so the name must be a writable array, not a
        // string literal.
        char name[] = "/tmp/lirex-mcap-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path)
{
    // Stream buffer iterators take the bytes unformatted, so whitespace survives; a file that
    // cannot be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct Sent {
    uint16_t channel;
    uint32_t sequence;
    uint64_t log_time;
    std::vector<uint8_t> data;
};

struct Received {
    std::vector<Sent> messages;
    Status status;
};

inline Received read_all(const Reader& reader)
{
    Received r;
    // Messages delivered before an error stay in the result beside the failing status, with their
    // bytes copied.
    r.status = reader.for_each_message([&](const MessageView& m) {
        r.messages.push_back({m.channel_id, m.sequence, m.log_time, std::vector<uint8_t>(m.data, m.data + m.size)});
        return true;
    });
    return r;
}

// Messages of varied sizes and contents on two channels; compressible but
// not constant, like frames of a scene.
inline std::vector<Sent> sample_messages(size_t count, uint32_t seed)
{
    std::vector<Sent> out;
    uint32_t x = seed;
    for (size_t i = 0; i < count; ++i) {
        Sent s;
        s.channel = static_cast<uint16_t>(i % 3 == 2 ? 1 : 0);
        s.sequence = static_cast<uint32_t>(i);
        s.log_time = 1'700'000'000'000'000'000ull + i * 33'333'333ull;
        // Message 1 gets 20,000 + 7,919 = 27,919 bytes on channel 0; message 2 gets 3 bytes on
        // channel 1.
        const size_t size = s.channel == 0 ? 20'000 + (i * 7919) % 9000 : 1 + i % 50;
        s.data.resize(size);
        for (size_t k = 0; k < size; ++k) {
            x = x * 1664525u + 1013904223u;
            // Runs of 64 equal bytes compress well; every 16th byte has its low two bits disturbed
            // by the generator, so the seed alone decides the contents.
            s.data[k] = static_cast<uint8_t>((k / 64) ^ (k % 16 == 0 ? (x >> 30) : 0));
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Writes the two-channel file the tests share; chunk_size small so that a
// few dozen messages make many chunks.
inline Status write_sample(const std::string& path, Compression c, const std::vector<Sent>& messages,
                           size_t chunk_size = 64 * 1024)
{
    Writer w;
    WriterOptions options;
    options.compression = c;
    options.chunk_size = chunk_size;
    if (Status st = w.open(path, options); !st)
        return st;
    uint16_t raw_schema = 0;
    uint16_t text_schema = 0;
    uint16_t ch0 = 0;
    uint16_t ch1 = 0;
    if (Status st = w.add_schema("test_msgs/msg/Blob", "ros2msg", "uint8[] data\n", &raw_schema); !st)
        return st;
    if (Status st = w.add_schema("test_msgs/msg/Note", "ros2msg", "string text\n", &text_schema); !st)
        return st;
    if (Status st = w.add_channel(raw_schema, "/blob", "cdr", {{"offered_qos_profiles", ""}}, &ch0); !st)
        return st;
    if (Status st = w.add_channel(text_schema, "/note", "cdr", {}, &ch1); !st)
        return st;
    if (Status st = w.write_metadata({"session", {{"module", "virtual"}, {"rate", "30"}}}); !st)
        return st;
    // The messages carry their own channel numbers, so this counts on the writer having numbered
    // the two channels 0 and 1 in the order they were added.
    for (const Sent& m : messages)
        if (Status st = w.write_message(m.channel, m.sequence, m.log_time, m.log_time, m.data.data(), m.data.size());
            !st)
            return st;
    Attachment a;
    a.name = "calibration.bin";
    a.media_type = "application/octet-stream";
    a.log_time = 5;
    a.create_time = 6;
    a.data = {1, 2, 3, 4, 5};
    if (Status st = w.write_attachment(a); !st)
        return st;
    return w.close();
}

}  // namespace lirex::mcap::test
