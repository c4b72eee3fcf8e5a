#include "core/rgba_image.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOXU_X86_PIXELS 1
#endif

namespace moxu {

namespace {

uint32_t bgrx_plain(const uint8_t* src, uint8_t* dst, uint32_t from, uint32_t width) {
    for (uint32_t x = from; x < width; ++x) {
        const uint8_t* s = src + size_t(x) * 4;
        uint8_t* d = dst + size_t(x) * 4;
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
    }
    return width;
}

#ifdef MOXU_X86_PIXELS

// Red and blue trade places and green stays; the fourth byte comes out 0 for the OR to make opaque.
#define MOXU_BGRX_SHUFFLE 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1

__attribute__((target("ssse3"))) uint32_t bgrx_ssse3(const uint8_t* src, uint8_t* dst, uint32_t from,
                                                     uint32_t width) {
    const __m128i shuffle = _mm_setr_epi8(MOXU_BGRX_SHUFFLE);
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    uint32_t x = from;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(x) * 4),
                         _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
    }
    return x;
}

__attribute__((target("avx2"))) uint32_t bgrx_avx2(const uint8_t* src, uint8_t* dst, uint32_t from, uint32_t width) {
    const __m256i shuffle = _mm256_setr_epi8(MOXU_BGRX_SHUFFLE, MOXU_BGRX_SHUFFLE);
    const __m256i alpha = _mm256_set1_epi32(int(0xff000000u));
    uint32_t x = from;
    for (; x + 8 <= width; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + size_t(x) * 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + size_t(x) * 4),
                            _mm256_or_si256(_mm256_shuffle_epi8(v, shuffle), alpha));
    }
    return x;
}

#undef MOXU_BGRX_SHUFFLE

struct SimdPaths {
    bool ssse3 = false;
    bool avx2 = false;
};
const SimdPaths& simd_paths() {
    static const SimdPaths paths = [] {
        __builtin_cpu_init();
        return SimdPaths{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0};
    }();
    return paths;
}

#endif

}  // namespace

void rgba_from_bgrx(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* dst,
                    size_t dst_stride) {
#ifdef MOXU_X86_PIXELS
    const SimdPaths& simd = simd_paths();
#endif
    // Each step takes the pixels the one before left over, so a row of any width ends in the plain
    // loop for its last few pixels and every path is used on a machine that has them all. A grab
    // reads a segment the X server has just written; the 8-pixel step keeps up with memcpy there
    // where the 4-pixel one alone falls a few percent behind.
    for (uint32_t y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
        uint32_t x = 0;
#ifdef MOXU_X86_PIXELS
        if (simd.avx2) x = bgrx_avx2(src, dst, x, width);
        if (simd.ssse3) x = bgrx_ssse3(src, dst, x, width);
#endif
        bgrx_plain(src, dst, x, width);
    }
}

}  // namespace moxu
