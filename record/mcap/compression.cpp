/*
 * Packs a chunk's bytes as zstd or LZ4 frames and unpacks them again, in memory and in one call
 * each. compress sizes the output for the worst case and trims it afterwards. decompress picks its
 * branch from the name in the chunk record and runs a streaming loop, since the size in the record
 * is a claim to be checked. Compressed data is accepted when the input is used up, the last frame
 * is complete and the output has the expected length.
 */
#include "record/mcap/compression.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace lirex::mcap {

namespace {

// zstd's fastest levels already shrink the raw stream well; a higher level
// costs the writer thread several times the CPU for a few per cent.
constexpr int kZstdLevel = 1;

// The first output buffer of a decompression; it doubles as output comes.
constexpr size_t kFirstOutputBytes = size_t{1} << 20;

// Frees the context on every return path of decompress. The result of the create call is not kept:
// a failure shows as a null ctx, which decompress tests before use.
struct Lz4Decompressor {
    LZ4F_dctx* ctx = nullptr;
    Lz4Decompressor() { LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION); }
    ~Lz4Decompressor() { LZ4F_freeDecompressionContext(ctx); }
    Lz4Decompressor(const Lz4Decompressor&) = delete;
    Lz4Decompressor& operator=(const Lz4Decompressor&) = delete;
};

}  // namespace

std::string_view compression_name(Compression c)
{
    switch (c) {
    case Compression::Lz4: return "lz4";
    case Compression::Zstd: return "zstd";
    case Compression::None: break;
    }
    return "";
}

std::optional<Compression> compression_from_name(std::string_view name)
{
    if (name.empty() || name == "none")
        return Compression::None;
    if (name == "lz4")
        return Compression::Lz4;
    if (name == "zstd")
        return Compression::Zstd;
    return std::nullopt;
}

bool compress(Compression c, const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    switch (c) {
    case Compression::None:
        out.assign(data, data + size);
        return true;
    case Compression::Zstd: {
        // The bound covers incompressible input too, so one call is enough. On failure out keeps
        // this size and holds nothing usable.
        out.resize(ZSTD_compressBound(size));
        const size_t n = ZSTD_compress(out.data(), out.size(), data, size, kZstdLevel);
        if (ZSTD_isError(n) != 0)
            return false;
        out.resize(n);
        return true;
    }
    case Compression::Lz4: {
        // Zeroed fields select the library's defaults. The bound below must get the same prefs as
        // the compression, because it depends on the block size.
        LZ4F_preferences_t prefs{};
        prefs.frameInfo.contentSize = size;
        prefs.frameInfo.blockSizeID = LZ4F_max4MB;
        out.resize(LZ4F_compressFrameBound(size, &prefs));
        const size_t n = LZ4F_compressFrame(out.data(), out.size(), data, size, &prefs);
        if (LZ4F_isError(n) != 0)
            return false;
        out.resize(n);
        return true;
    }
    }
    return false;
}

bool decompress(std::string_view compression, const uint8_t* data, size_t size, uint64_t expected_size,
                std::vector<uint8_t>& out, std::string& error)
{
    const auto c = compression_from_name(compression);
    // A chunk record spells no compression as the empty name, so "none" is refused here although
    // compression_from_name maps it to None.
    if (!c || compression == "none") {
        error = "unknown chunk compression '" + std::string(compression) + "'";
        return false;
    }
    if (expected_size > kMaxChunkUncompressedBytes) {
        error = "chunk claims " + std::to_string(expected_size) + " bytes uncompressed, more than the " +
                std::to_string(kMaxChunkUncompressedBytes >> 20) + " MiB a chunk may hold";
        return false;
    }
    // The output grows with what the decompressor produces, never to the
    // size the record claims up front: a damaged or hostile size costs
    // memory only for bytes that the compressed data really holds.
    out.clear();
    // Doubles what has been produced, from 1 MiB up to expected_size, and does not shrink. With 5
    // MiB expected, the zstd loop sees 1, 2, 4 and then 5 MiB as each size fills up. resize keeps
    // the bytes already written.
    auto grow = [&](size_t produced) {
        const size_t want = std::min<uint64_t>(expected_size, std::max<uint64_t>(produced * 2, kFirstOutputBytes));
        if (out.size() < want)
            out.resize(want);
    };
    switch (*c) {
    case Compression::None:
        if (size != expected_size) {
            error = "uncompressed chunk size differs from its record";
            return false;
        }
        out.assign(data, data + size);
        return true;
    case Compression::Zstd: {
        std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
        if (!stream) {
            error = "zstd: no decompression context";
            return false;
        }
        ZSTD_inBuffer in{data, size, 0};
        size_t produced = 0;
        while (true) {
            // An expected size of 0 skips this and goes straight to the probe below, where a frame
            // without content can still finish.
            if (produced == out.size() && out.size() < expected_size)
                grow(produced);
            const size_t before_in = in.pos;
            size_t hint = 0;
            if (produced == out.size()) {
                // Full at the size the record claims: one more byte would
                // be beyond it.
                uint8_t extra = 0;
                // The frame may still have a checksum or an end mark to read, so the decoder must
                // run on with a full buffer. The spare byte gives it room outside out, and a byte
                // that lands there proves the excess.
                ZSTD_outBuffer probe{&extra, 1, 0};
                hint = ZSTD_decompressStream(stream.get(), &probe, &in);
                if (ZSTD_isError(hint) == 0 && probe.pos != 0) {
                    error = "zstd chunk decompresses to more than its record says";
                    return false;
                }
            } else {
                ZSTD_outBuffer o{out.data(), out.size(), produced};
                hint = ZSTD_decompressStream(stream.get(), &o, &in);
                if (ZSTD_isError(hint) == 0 && o.pos != produced) {
                    produced = o.pos;
                    if (hint == 0 && in.pos == in.size)
                        break;
                    // Output came, so this pass made progress even if no input was taken: the
                    // decoder may be emptying its own buffer. The stall test below must not see
                    // it.
                    continue;
                }
            }
            if (ZSTD_isError(hint) != 0) {
                error = std::string("zstd: ") + ZSTD_getErrorName(hint);
                return false;
            }
            // A chunk may hold several frames, one after the other.
            if (hint == 0 && in.pos == in.size)
                break;
            // Neither input nor output moved, so another pass would do the same and the loop would
            // not end.
            if (in.pos == before_in) {
                error = "zstd chunk ends before its frame does";
                return false;
            }
        }
        if (produced != expected_size) {
            error = "zstd chunk decompresses to a different size than its record says";
            return false;
        }
        out.resize(produced);
        return true;
    }
    case Compression::Lz4: {
        Lz4Decompressor d;
        if (d.ctx == nullptr) {
            error = "lz4: no decompression context";
            return false;
        }
        size_t produced = 0;
        size_t consumed = 0;
        while (true) {
            grow(produced);
            // Both are in and out values: room and input offered before the call, bytes written
            // and read after it.
            size_t dst = out.size() - produced;
            size_t src = size - consumed;
            const size_t hint = LZ4F_decompress(d.ctx, out.data() + produced, &dst, data + consumed, &src, nullptr);
            if (LZ4F_isError(hint) != 0) {
                error = std::string("lz4: ") + LZ4F_getErrorName(hint);
                return false;
            }
            produced += dst;
            consumed += src;
            if (hint == 0 && consumed == size)
                break;  // the last frame is complete; another may follow
            // A pass without progress is an error once no input is left or out cannot grow
            // further. Otherwise the loop goes on, and grow can offer more room.
            if (src == 0 && dst == 0 && (consumed == size || out.size() == expected_size)) {
                error = produced == expected_size ? "lz4 chunk decompresses to more than its record says"
                                                  : "lz4 chunk ends before its frame does";
                return false;
            }
        }
        if (produced != expected_size) {
            error = "lz4 chunk decompresses to a different size than its record says";
            return false;
        }
        out.resize(produced);
        return true;
    }
    }
    return false;
}

}  // namespace lirex::mcap
