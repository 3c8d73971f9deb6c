#include "record/mcap/compression.h"

#include <lz4frame.h>
#include <zstd.h>

#include <memory>

namespace lirex::mcap {

namespace {

// zstd's fastest levels already shrink the raw stream well; a higher level
// costs the writer thread several times the CPU for a few per cent.
constexpr int kZstdLevel = 1;

// The most a compressed byte can stand for: an LZ4 match grows by at most
// 255 bytes per length byte, a zstd RLE block turns 4 bytes into 128 KiB.
// The uncompressed size is read from the file, so it is checked against
// these before any room is made for it: a damaged size field costs an
// error, not gigabytes of memory.
constexpr uint64_t kLz4MaxRatio = 255;
constexpr uint64_t kZstdMaxRatio = 32768;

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
        out.resize(ZSTD_compressBound(size));
        const size_t n = ZSTD_compress(out.data(), out.size(), data, size, kZstdLevel);
        if (ZSTD_isError(n) != 0)
            return false;
        out.resize(n);
        return true;
    }
    case Compression::Lz4: {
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
    if (!c || compression == "none") {
        error = "unknown chunk compression '" + std::string(compression) + "'";
        return false;
    }
    if (expected_size > (uint64_t{1} << 34)) {
        error = "chunk claims more than 16 GiB uncompressed";
        return false;
    }
    switch (*c) {
    case Compression::None:
        if (size != expected_size) {
            error = "uncompressed chunk size differs from its record";
            return false;
        }
        out.assign(data, data + size);
        return true;
    case Compression::Zstd: {
        // A chunk may hold several frames: the first one's declared size
        // can only be too large.
        const unsigned long long first = ZSTD_getFrameContentSize(data, size);
        if (first == ZSTD_CONTENTSIZE_ERROR) {
            error = "zstd: chunk does not start with a zstd frame";
            return false;
        }
        if ((first != ZSTD_CONTENTSIZE_UNKNOWN && first > expected_size) || expected_size / kZstdMaxRatio > size) {
            error = "zstd chunk cannot decompress to the size its record says";
            return false;
        }
        out.resize(expected_size);
        const size_t n = ZSTD_decompress(out.data(), out.size(), data, size);
        if (ZSTD_isError(n) != 0) {
            error = std::string("zstd: ") + ZSTD_getErrorName(n);
            return false;
        }
        if (n != expected_size) {
            error = "zstd chunk decompresses to a different size than its record says";
            return false;
        }
        return true;
    }
    case Compression::Lz4: {
        if (expected_size / kLz4MaxRatio > size) {
            error = "lz4 chunk cannot decompress to the size its record says";
            return false;
        }
        Lz4Decompressor d;
        if (d.ctx == nullptr) {
            error = "lz4: no decompression context";
            return false;
        }
        out.resize(expected_size);
        size_t produced = 0;
        size_t consumed = 0;
        while (true) {
            size_t dst = out.size() - produced;
            size_t src = size - consumed;
            const size_t hint = LZ4F_decompress(d.ctx, out.data() + produced, &dst, data + consumed, &src, nullptr);
            if (LZ4F_isError(hint) != 0) {
                error = std::string("lz4: ") + LZ4F_getErrorName(hint);
                return false;
            }
            produced += dst;
            consumed += src;
            if (hint == 0)
                break;  // frame complete
            if (src == 0 && dst == 0) {
                error = produced == out.size() ? "lz4 chunk decompresses to more than its record says"
                                               : "lz4 chunk ends before its frame does";
                return false;
            }
        }
        if (produced != expected_size) {
            error = "lz4 chunk decompresses to a different size than its record says";
            return false;
        }
        return true;
    }
    }
    return false;
}

}  // namespace lirex::mcap
