/*
 * Computes CRC-32 by one of two routes that give the same value. crc32_update picks carry-less
 * multiplication for 64 bytes and more where the processor has it, and the tables otherwise; the
 * multiply route also leaves its last 0 to 15 bytes to the tables. Both routes work on the
 * inverted register, and the public update functions invert on entry and exit, so a result can be
 * fed back in. crc32_combine joins two finished checksums by polynomial arithmetic, without the
 * data.
 */
#include "record/mcap/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LIREX_CRC32_CLMUL 1
#endif

namespace lirex::mcap {

namespace {

// Bit 31 stands for x^0, so a right shift multiplies by x; the x^32 term is implied by the bit
// shifted out.
constexpr uint32_t kPolynomial = 0xEDB88320u;

// Eight tables for slicing by eight bytes, the fallback where there is no
// carry-less multiply.
struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    Tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            // The register after one byte: for i = 0x80 seven plain shifts leave 1, and the eighth
            // step gives 0xEDB88320.
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // t[s][i] is t[0][i] carried through s more zero bytes, so the loop above must have
        // finished t[0] first.
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const Tables& tables()
{
    static const Tables instance;
    return instance;
}

// On the register value (the CRC inverted).
uint32_t table_register(uint32_t c, const uint8_t* p, size_t size)
{
    const auto& t = tables().t;
    while (size >= 8) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        // The register has been mixed into the first four bytes. p[0] has seven bytes after it in
        // the block and so uses t[7]; p[7] has none and uses t[0]. This relies on a little-endian
        // load.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#ifdef LIREX_CRC32_CLMUL
// Multiplies each half of acc by its own constant and adds both products to the next block. The
// target attribute allows instructions beyond the build's baseline, so code marked with it may run
// only after detect_clmul has said yes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i next, __m128i k)
{
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds four 128-bit lanes at a time by x^(512±64) and reduces them with
// Barrett's method; size is a multiple of 16 and at least 64. Works on the
// register value, as table_register.
__attribute__((target("pclmul,sse4.1"))) uint32_t clmul_register(uint32_t crc, const uint8_t* p, size_t size)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30));
    // The running register enters through the first four bytes, just as table_register does with
    // lo.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    size -= 64;
    while (size >= 64) {
        // The low-half products come first, because the high-half products below overwrite the
        // lanes.
        const __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30)));
        p += 64;
        size -= 64;
    }
    // Four lanes into one.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(x1, x2, k);
    x1 = fold(x1, x3, k);
    x1 = fold(x1, x4, k);
    while (size >= 16) {
        x1 = fold(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k);
        p += 16;
        size -= 16;
    }
    // 128 bits to 64.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // The remainder ends up in the second 32-bit word.
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool detect_clmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

// clmul_register loads four 16-byte lanes before it looks at size, so a shorter buffer would be
// read past its end.
constexpr size_t kClmulMinimum = 64;

// Multiplication modulo the polynomial, on reflected values (bit 31 is x^0).
uint32_t multiply_mod(uint32_t a, uint32_t b)
{
    // Walks a from x^0 upwards while b is multiplied by x at each step. The loop ends at the last
    // set bit of a, so a must not be 0; b may be. With a = 1u << 31, the value 1, the first pass
    // returns b.
    uint32_t m = 1u << 31;
    uint32_t product = 0;
    for (;;) {
        if ((a & m) != 0) {
            product ^= b;
            if ((a & (m - 1)) == 0)
                break;
        }
        m >>= 1;
        b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, for k = 0..63.
struct PowerTable {
    std::array<uint32_t, 64> x2k{};
    PowerTable()
    {
        uint32_t p = 1u << 30;  // x^1
        for (uint32_t& v : x2k) {
            v = p;
            p = multiply_mod(p, p);
        }
    }
};

// x^(8 * bytes) modulo the polynomial.
uint32_t shift_of(uint64_t bytes)
{
    static const PowerTable powers;
    uint32_t p = 1u << 31;  // x^0
    unsigned k = 3;         // 8 bits a byte: start at x^(2^3)
    while (bytes != 0) {
        // Five bytes, binary 101, give x^8 times x^32, which is x^40. The index may wrap at 64
        // because the powers repeat every 32 entries: x^(2^32) is x again for this polynomial.
        if ((bytes & 1) != 0)
            p = multiply_mod(powers.x2k[k & 63], p);
        bytes >>= 1;
        ++k;
    }
    return p;
}

}  // namespace

bool crc32_clmul_available()
{
#ifdef LIREX_CRC32_CLMUL
    static const bool available = detect_clmul();
    return available;
#else
    return false;
#endif
}

uint32_t crc32_table_update(uint32_t crc, const void* data, size_t size)
{
    // The inversion turns a first crc of 0 into all ones, and undoes the final inversion of an
    // earlier call.
    return ~table_register(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t crc32_clmul_update(uint32_t crc, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
#ifdef LIREX_CRC32_CLMUL
    if (size >= kClmulMinimum) {
        // Of 100 bytes, 96 are folded and 4 go to the tables.
        const size_t folded = size & ~size_t{15};
        c = clmul_register(c, p, folded);
        p += folded;
        size -= folded;
    }
#endif
    return ~table_register(c, p, size);
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
    if (size >= kClmulMinimum && crc32_clmul_available())
        return crc32_clmul_update(crc, data, size);
    return crc32_table_update(crc, data, size);
}

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b)
{
    // Appending B multiplies A's remainder by x^(8 * size_b); the inversions at both ends cancel
    // out, so finished values combine directly. The shift is the first argument because it is
    // never 0, while crc_a may be. An empty B has CRC 0 and leaves crc_a as it was.
    return multiply_mod(shift_of(size_b), crc_a) ^ crc_b;
}

}  // namespace lirex::mcap
