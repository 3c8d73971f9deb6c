#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirex::mcap {

// Chunk compression. The names are those a chunk record carries: "zstd",
// "lz4" (the LZ4 frame format) and "" for none.
enum class Compression { None, Lz4, Zstd };

// The most uncompressed bytes one chunk may hold. The writer closes a
// chunk before it would grow past this, and a reader refuses a chunk that
// claims or expands to more, so that a damaged or hostile file costs at
// most this much memory to read. A frame with its derived messages is
// under 10 MB.
inline constexpr uint64_t kMaxChunkUncompressedBytes = uint64_t{64} << 20;

std::string_view compression_name(Compression c);
// "none" is accepted for None as well as the empty name.
std::optional<Compression> compression_from_name(std::string_view name);

// Compresses size bytes into out (replacing its content). False only when
// the compressor itself fails.
bool compress(Compression c, const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Decompresses into out, which must come out exactly expected_size bytes
// long. False with a reason for an unknown compression, damaged input or a
// size that differs.
bool decompress(std::string_view compression, const uint8_t* data, size_t size, uint64_t expected_size,
                std::vector<uint8_t>& out, std::string& error);

}  // namespace lirex::mcap
