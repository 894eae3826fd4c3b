// MD5 (RFC 1321) over up to k_md5_lanes short messages side by side, each
// in its own lane of a vector of 32-bit words. The compiler turns each
// vector operation into a few SIMD instructions on independent registers:
// an MD5 step waits on the one before it, and sixteen lanes keep the core
// busy while it waits. Measured in a listing of 1,000,000 tiny blocks, the
// digests took 28 ns a block, against 35 with eight lanes.
#include "md5_lanes.h"

#include <cstring>

namespace {

// The k_md5_lanes words of one step, in parts of type V. Without AVX2, one
// vector of all sixteen, which the compiler splits into SSE2 registers
// itself; with AVX2, two of eight, one register each, which it keeps in
// registers, where it took the vector of sixteen through memory at every
// step. A million digests of 52 bytes: 45 ms as one vector without AVX2 (94
// in halves), 58 as one vector with AVX2, 32 in halves. Lane l is element
// l % per of part l / per.
typedef uint32_t all_words __attribute__((vector_size(4 * k_md5_lanes)));
typedef uint32_t half_words __attribute__((vector_size(2 * k_md5_lanes)));

template <typename V>
struct lane_words {
    static constexpr int per = sizeof(V) / 4;
    static constexpr int parts = k_md5_lanes / per;
    V h[parts];
};

constexpr uint32_t k_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int k_shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t k_initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Step i of round R, shifting by S, in every part. The vectors go by
// reference and the steps are inlined: by value, vectors this wide would
// pass differently with and without AVX.
template <typename V, int R, int S>
[[gnu::always_inline]] inline void step(lane_words<V>& a, const lane_words<V>& b, const lane_words<V>& c,
                                        const lane_words<V>& d, const lane_words<V> x[16], int i)
{
    const int k = R == 0 ? i : R == 1 ? (1 + 5 * i) % 16 : R == 2 ? (5 + 3 * i) % 16 : (7 * i) % 16;
    for (int j = 0; j < lane_words<V>::parts; ++j) {
        V f;
        if constexpr (R == 0)
            f = d.h[j] ^ (b.h[j] & (c.h[j] ^ d.h[j]));
        else if constexpr (R == 1)
            f = c.h[j] ^ (d.h[j] & (b.h[j] ^ c.h[j]));
        else if constexpr (R == 2)
            f = b.h[j] ^ c.h[j] ^ d.h[j];
        else
            f = c.h[j] ^ (b.h[j] | ~d.h[j]);
        const V t = a.h[j] + f + x[k].h[j] + k_sines[i];
        a.h[j] = b.h[j] + ((t << S) | (t >> (32 - S)));
    }
}

// Round R of 16 steps, four at a time: the rounds' shifts repeat every four
// steps. The loop is kept: sixty-four steps written out over sixteen lanes
// are more code than a core's instruction cache holds, and a listing, which
// runs other code between its batches, then reads them from memory anew.
template <typename V, int R>
[[gnu::always_inline]] inline void md5_round(lane_words<V>& a, lane_words<V>& b, lane_words<V>& c, lane_words<V>& d,
                                             const lane_words<V> x[16])
{
#pragma GCC unroll 1
    for (int i = 16 * R; i < 16 * R + 16; i += 4) {
        step<V, R, k_shifts[R][0]>(a, b, c, d, x, i);
        step<V, R, k_shifts[R][1]>(d, a, b, c, x, i + 1);
        step<V, R, k_shifts[R][2]>(c, d, a, b, x, i + 2);
        step<V, R, k_shifts[R][3]>(b, c, d, a, x, i + 3);
    }
}

// One 64-byte block of every lane, x[k] holding word k of each.
template <typename V>
[[gnu::always_inline]] inline void transform(lane_words<V> state[4], const lane_words<V> x[16])
{
    lane_words<V> a = state[0], b = state[1], c = state[2], d = state[3];
    md5_round<V, 0>(a, b, c, d, x);
    md5_round<V, 1>(a, b, c, d, x);
    md5_round<V, 2>(a, b, c, d, x);
    md5_round<V, 3>(a, b, c, d, x);
    for (int j = 0; j < lane_words<V>::parts; ++j) {
        state[0].h[j] += a.h[j];
        state[1].h[j] += b.h[j];
        state[2].h[j] += c.h[j];
        state[3].h[j] += d.h[j];
    }
}

// Pads the message of n bytes in place; returns its number of 64-byte blocks.
size_t pad(uint8_t* message, size_t n)
{
    const size_t total = (n + 1 + 8 + 63) / 64 * 64;
    message[n] = 0x80;
    memset(message + n + 1, 0, total - n - 1 - 8);
    const uint64_t bits = uint64_t{n} * 8;
    put_le32(message + total - 8, static_cast<uint32_t>(bits));
    put_le32(message + total - 4, static_cast<uint32_t>(bits >> 32));
    return total / 64;
}

// digest_lanes over parts of type V, compiled once for each instruction set.
template <typename V>
[[gnu::always_inline]] inline void lanes(uint8_t* const messages[], const size_t lengths[], int count,
                                         uint8_t digests[][k_digest_len])
{
    constexpr int per = lane_words<V>::per;
    size_t blocks[k_md5_lanes] = {};
    size_t most = 0;
    for (int l = 0; l < count; ++l) {
        blocks[l] = pad(messages[l], lengths[l]);
        most = blocks[l] > most ? blocks[l] : most;
    }
    lane_words<V> state[4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < lane_words<V>::parts; ++j)
            state[i].h[j] = V{} + k_initial[i];
    for (size_t at = 0; at < most; ++at) {
        // Lanes whose message has ended, or that hold none, take zeros.
        lane_words<V> x[16] = {};
        for (int l = 0; l < count; ++l) {
            if (at < blocks[l]) {
                const uint8_t* p = messages[l] + 64 * at;
                for (int k = 0; k < 16; ++k)
                    x[k].h[l / per][l % per] = get_le32(p + 4 * k);
            }
        }
        transform(state, x);
        for (int l = 0; l < count; ++l) {
            if (blocks[l] == at + 1) {
                for (int i = 0; i < 4; ++i)
                    put_le32(digests[l] + 4 * i, state[i].h[l / per][l % per]);
            }
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void lanes_avx2(uint8_t* const messages[], const size_t lengths[], int count,
                                                uint8_t digests[][k_digest_len])
{
    lanes<half_words>(messages, lengths, count, digests);
}
#endif

}  // namespace

void digest_lanes_portable(uint8_t* const messages[], const size_t lengths[], int count,
                           uint8_t digests[][k_digest_len])
{
    lanes<all_words>(messages, lengths, count, digests);
}

void digest_lanes(uint8_t* const messages[], const size_t lengths[], int count, uint8_t digests[][k_digest_len])
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        lanes_avx2(messages, lengths, count, digests);
        return;
    }
#endif
    digest_lanes_portable(messages, lengths, count, digests);
}
