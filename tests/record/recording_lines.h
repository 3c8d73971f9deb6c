/*
 * Turns a recording into text lines that can be compared, line for line, with what the independent
 * reader prints for the same file. message_lines walks the messages of an open reader, looks up
 * channel and schema, and has describe decode the bytes by schema name. Large payloads enter a
 * line as their size and a hash, so one differing byte still changes the text. Any change to the
 * order or form of the printed values must be made in the independent reader as well. run_command
 * starts an outside program and collects its output.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record/cdr.h"
#include "record/mcap/reader.h"
#include "record/messages.h"

namespace lirex::record::test {

// 32-bit FNV-1a: the xor comes before the multiply, and the product wraps modulo 2^32. With n = 0
// the pointer is not read and the result is the start value, 2166136261.
inline uint32_t fnv1a(const uint8_t* p, size_t n)
{
    uint32_t h = 0x811c9dc5u;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x01000193u;
    }
    return h;
}

inline const char* tf(bool b) { return b ? "true" : "false"; }

// The reads must follow the order of the bytes: signed seconds, unsigned nanoseconds, then the
// frame id. The reader is left just behind the header, where the callers read on. The seconds are
// widened before the multiplication, so 2 s and 5 ns give 2000000005 without 32-bit overflow.
inline int64_t stamp(CdrReader& r, std::string& frame_id)
{
    const int64_t sec = r.i32();
    const int64_t nsec = r.u32();
    frame_id = r.string();
    return sec * 1'000'000'000 + nsec;
}

// The line the independent reader prints for a message, made from the
// project's own decoding of the same bytes.
inline std::string describe(const std::string& schema, const uint8_t* data, size_t size)
{
    std::ostringstream o;
    if (schema == kRawFrameType) {
        RawFrameMessage m;
        if (!decode(data, size, m))
            return "undecodable raw frame";
        // A second reader starts again at the first byte, because the stamp and the frame id are
        // printed from the header itself and not from m.
        CdrReader r(data, size);
        std::string frame_id;
        const int64_t s = stamp(r, frame_id);
        o << "raw " << m.sequence << ' ' << m.monotonic_ns << ' ' << m.realtime_ns << ' ' << s << ' ' << frame_id << ' '
          << m.dropped_before << ' ' << m.data_format << ' ' << m.channels << ' ' << m.layout.pulsesEffective << 'x'
          << m.layout.linesEffective << ' ' << m.layout.samples << ' ' << m.size << ' ' << fnv1a(m.data, m.size);
    } else if (schema == kSettingsType) {
        SettingsMessage m;
        if (!decode(data, size, m))
            return "undecodable settings";
        o << "settings " << m.reason << ' ' << tf(m.module_settings) << ' ' << m.data_format << ' '
          << m.layout.pulsesEffective << 'x' << m.layout.linesEffective << ' ' << m.pulsing.pulsesPerLine << ' '
          << tf(m.host_interleave) << ' ' << m.stream_formats.size() << ' ' << m.stream_format_index << ' '
          << m.calibration.size() << ' ' << fnv1a(m.calibration.data(), m.calibration.size());
    } else if (schema == kPointCloud2Type) {
        CdrReader r(data, size);
        std::string frame_id;
        const int64_t s = stamp(r, frame_id);
        const uint32_t height = r.u32();
        const uint32_t width = r.u32();
        const uint32_t fields = r.sequence();
        std::string list;
        // Testing ok() in each round ends the loop at the first failed read, so a huge count in
        // damaged bytes does not keep it running.
        for (uint32_t i = 0; i < fields && r.ok(); ++i) {
            const std::string name = r.string();
            const uint32_t offset = r.u32();
            const uint32_t type = r.u8();
            const uint32_t count = r.u32();
            // One field reads name:offset:type:count, with a comma before all but the first, as in
            // "x:0:7:1,y:4:7:1".
            list += (i ? "," : "") + name + ":" + std::to_string(offset) + ":" + std::to_string(type) + ":" +
                    std::to_string(count);
        }
        const bool big = r.boolean();
        const uint32_t point_step = r.u32();
        const uint32_t row_step = r.u32();
        size_t n = 0;
        const uint8_t* bytes = r.bytes(&n);
        const bool dense = r.boolean();
        // One check after the last read covers all the reads before it, and it comes before the
        // bytes are hashed.
        if (!r.ok())
            return "undecodable point cloud";
        o << "points " << s << ' ' << frame_id << ' ' << width << 'x' << height << ' ' << list << ' ' << tf(big) << ' '
          << point_step << ' ' << row_step << ' ' << tf(dense) << ' ' << n << ' ' << fnv1a(bytes, n);
    } else if (schema == kImageType) {
        CdrReader r(data, size);
        std::string frame_id;
        const int64_t s = stamp(r, frame_id);
        const uint32_t height = r.u32();
        const uint32_t width = r.u32();
        const std::string encoding = r.string();
        // Held as a 32-bit number because a uint8_t sent to a stream prints as a character.
        const uint32_t big = r.u8();
        const uint32_t step = r.u32();
        size_t n = 0;
        const uint8_t* bytes = r.bytes(&n);
        if (!r.ok())
            return "undecodable image";
        o << "image " << s << ' ' << frame_id << ' ' << width << 'x' << height << ' ' << encoding << ' ' << big << ' '
          << step << ' ' << n << ' ' << fnv1a(bytes, n);
    } else if (schema == kTFMessageType) {
        CdrReader r(data, size);
        const uint32_t n = r.sequence();
        o << "tf " << n;
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            std::string parent;
            const int64_t s = stamp(r, parent);
            const std::string child = r.string();
            o << ' ' << s << ':' << parent << '>' << child << std::hex;
            // The seven float64 values by their bits, which print alike here
            // and in the independent reader.
            for (int k = 0; k < 7; ++k)
                o << (k ? ',' : ':') << r.u64();
            // Without the return to decimal the next transform's stamp would print in hexadecimal.
            o << std::dec;
        }
        // The text gathered so far is thrown away here, so a partly decoded message never gives
        // half a line.
        if (!r.ok())
            return "undecodable transforms";
    } else {
        o << "unknown schema " << schema;
    }
    return o.str();
}

// "msg TOPIC SEQUENCE LOGTIME DESCRIPTION" for every message of a file.
inline std::vector<std::string> message_lines(const mcap::Reader& reader)
{
    std::vector<std::string> lines;
    (void)reader.for_each_message([&](const mcap::MessageView& m) {
        const mcap::Channel& c = reader.channels().at(m.channel_id);
        const std::string& schema = reader.schemas().at(c.schema_id).name;
        lines.push_back("msg " + c.topic + " " + std::to_string(m.sequence) + " " + std::to_string(m.log_time) + " " +
                        describe(schema, m.data, m.size));
        return true;
    });
    return lines;
}

// Runs a command, returns its exit status and standard output (standard
// error goes to the test's own).
inline int run_command(const std::string& command, std::string& out)
{
    // The command goes through the shell, so callers must quote paths themselves. Output is
    // appended to whatever out already holds.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives the wait status, so a command that exits with 1 yields 256 here; zero still
    // means success. The pipe is read to its end first, as closing it early could stop a command
    // that is still writing.
    return ::pclose(p);
}

}  // namespace lirex::record::test
