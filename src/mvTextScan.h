// Finding the next byte of a text that needs a look of its own, sixteen
// bytes at a time: the JSON and XML readers and writers skip plain runs with
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mv::detail {

// The first byte from AAt on that is below 0x20 or one of ASpecials (AEnd
// when there is none): sixteen bytes at a time where SSE2 is there, and
// texts shorter than that in two overlapping loads of eight or four bytes.
template <char... ASpecials>
const char* SkipPlainBytes(const char* AAt, const char* AEnd) {
#if defined(__SSE2__)
    auto marks = [](__m128i AText) {
        __m128i found = _mm_cmpeq_epi8(_mm_min_epu8(AText, _mm_set1_epi8(0x1F)), AText);  // below 0x20
        ((found = _mm_or_si128(found, _mm_cmpeq_epi8(AText, _mm_set1_epi8(ASpecials)))), ...);
        return static_cast<unsigned>(_mm_movemask_epi8(found));
    };
    const std::ptrdiff_t size = AEnd - AAt;
    if (size >= 16) {
        for (; AEnd - AAt >= 16; AAt += 16)
            if (const unsigned found = marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AAt))))
                return AAt + __builtin_ctz(found);
        if (AAt == AEnd) return AEnd;
        // The last sixteen bytes, overlapping those already seen.
        const char* last = AEnd - 16;
        const unsigned found =
            marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last))) & (0xFFFFu << (AAt - last));
        return found ? last + __builtin_ctz(found) : AEnd;
    }
    // Shorter: the first and the last eight (or four) bytes side by side;
    // the zero bytes after four are marked and left out.
    auto firstAndLast = [&](auto AHalf, unsigned AMask) {
        decltype(AHalf) first, last;
        std::memcpy(&first, AAt, sizeof first);
        std::memcpy(&last, AEnd - sizeof last, sizeof last);
        const unsigned found = marks(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first)));
        if (found & AMask) return AAt + __builtin_ctz(found & AMask);
        const unsigned inLast = (found >> 8) & AMask;
        return inLast ? AEnd - sizeof last + __builtin_ctz(inLast) : AEnd;
    };
    if (size >= 8) return firstAndLast(std::uint64_t(), 0xFFu);
    if (size >= 4) return firstAndLast(std::uint32_t(), 0xFu);
#endif
    auto special = [](char c) { return static_cast<unsigned char>(c) < 0x20 || ((c == ASpecials) || ...); };
    while (AAt != AEnd && !special(*AAt)) ++AAt;
    return AAt;
}

// The first byte from AAt on that is not AByte (AEnd when there is none):
// sixteen bytes at a time where SSE2 is there (runs of indentation).
template <char AByte>
const char* SkipByteRun(const char* AAt, const char* AEnd) {
#if defined(__SSE2__)
    for (; AEnd - AAt >= 16; AAt += 16) {
        const auto same = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AAt)), _mm_set1_epi8(AByte))));
        if (same != 0xFFFFu) return AAt + __builtin_ctz(~same);
    }
#endif
    while (AAt != AEnd && *AAt == AByte) ++AAt;
    return AAt;
}

// Length of the well-formed UTF-8 sequence at APos, or 0 when it is
// malformed, overlong, a surrogate, beyond U+10FFFF or truncated (defined in
// mvUtils.cpp, beside the UTF-8 checks it serves).
std::size_t UTF8SequenceLength(std::string_view AText, std::size_t APos);

}  // namespace mv::detail
