// Finding where a short needle may stand in a passage, 16 bytes at a time:
// the lexical coverage reads every candidate passage of a search, most of
// them without a single term in them, so it looks first at the two bytes of
// each position that the needle fixes and only then at the position itself.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz {

// The bytes at two positions, `gap` apart, of a needle: a byte b of the text
// fits `first` when (b | first_fold) == first, and likewise for `last`.
// A fold of 0x20 lets an ASCII letter, given in lower case, fit in both cases
// (and admits a few control characters too: the caller checks each position).
struct BytePair {
    unsigned char first, first_fold;
    std::size_t gap;
    unsigned char last, last_fold;
};

// The fold that lets a lower-case ASCII letter fit both of its cases.
constexpr unsigned char case_fold_bit(unsigned char b) { return b >= 'a' && b <= 'z' ? 0x20 : 0; }

// True when the bytes of `text` from `at` on are `fixed`, its lower-case
// ASCII letters fitting in either case.
inline bool fits_folded(std::string_view text, std::size_t at, std::string_view fixed) {
    if (at > text.size() || text.size() - at < fixed.size()) return false;
    for (std::size_t k = 0; k < fixed.size(); ++k) {
        const auto b = static_cast<unsigned char>(fixed[k]);
        if ((static_cast<unsigned char>(text[at + k]) | case_fold_bit(b)) != b) return false;
    }
    return true;
}

// The first of the longest runs of bytes of `text` that `in_run` accepts;
// empty when it accepts none.
template <class InRun>
std::string_view longest_run(std::string_view text, InRun&& in_run) {
    std::string_view best;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = begin;
        while (end < text.size() && in_run(static_cast<unsigned char>(text[end]))) ++end;
        if (end - begin > best.size()) best = text.substr(begin, end - begin);
        begin = end + 1;
    }
    return best;
}

// The pair of the first and last bytes of `fixed`, folded as fits_folded folds them.
inline BytePair folded_pair(std::string_view fixed) {
    const auto first = static_cast<unsigned char>(fixed.front()), last = static_cast<unsigned char>(fixed.back());
    return {first, case_fold_bit(first), fixed.size() - 1, last, case_fold_bit(last)};
}

// Calls on_candidate(at) for every `at` where text[at] fits `first` and
// text[at + gap] fits `last`, in increasing order, until it answers true;
// returns whether it did.
template <class OnCandidate>
bool scan_byte_pairs(std::string_view text, const BytePair& pair, OnCandidate&& on_candidate) {
    const std::size_t n = text.size();
    if (n <= pair.gap) return false;
    const std::size_t positions = n - pair.gap;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(pair.first));
    const __m128i last = _mm_set1_epi8(static_cast<char>(pair.last));
    const __m128i first_fold = _mm_set1_epi8(static_cast<char>(pair.first_fold));
    const __m128i last_fold = _mm_set1_epi8(static_cast<char>(pair.last_fold));
    for (; at + 16 <= positions; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + pair.gap));
        const __m128i fits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(fits)); mask != 0; mask &= mask - 1)
            if (on_candidate(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
    }
#endif
    for (; at < positions; ++at)
        if ((bytes[at] | pair.first_fold) == pair.first && (bytes[at + pair.gap] | pair.last_fold) == pair.last &&
            on_candidate(at))
            return true;
    return false;
}

// A set of bytes found 16 at a time: up to kMostBytes given ones, and every
// byte from `from` up (none when `from` is 0).
struct ByteSet {
    static constexpr std::size_t kMostBytes = 8;
    unsigned char bytes[kMostBytes] = {};
    std::size_t count = 0;
    unsigned char from = 0;
};

#if defined(__SSE2__)
namespace byte_scan_detail {

// The first position from `at` on, in whole blocks of 16, holding a byte of
// the set whose given bytes (repeated to fill the K slots) are broadcast in
// `wanted`; where the whole blocks end when none holds one.
template <std::size_t... K>
std::size_t next_in_blocks(const unsigned char* bytes, std::size_t size, std::size_t at, __m128i from,
                           __m128i range_on, const __m128i (&wanted)[ByteSet::kMostBytes], std::index_sequence<K...>) {
    // The compares are spelt out, so that the wanted bytes stay in registers.
    [[maybe_unused]] const __m128i w[sizeof...(K) + 1] = {wanted[K]..., _mm_setzero_si128()};
    for (; at + 16 <= size; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        // v >= from, unsigned, where the set has a range.
        __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, from), v), range_on);
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, w[K]))), ...);
        if (const int mask = _mm_movemask_epi8(hits); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    return at;
}

}  // namespace byte_scan_detail
#endif

// Calls on_hit(at) for the first byte of `text` that is in `set`, then again
// for the first one from the position it answers on (text.size() to stop).
template <class OnHit>
void scan_byte_set(std::string_view text, const ByteSet& set, OnHit&& on_hit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto in_set = [&](unsigned char b) {
        if (set.from != 0 && b >= set.from) return true;
        for (std::size_t k = 0; k < set.count; ++k)
            if (b == set.bytes[k]) return true;
        return false;
    };
#if defined(__SSE2__)
    const __m128i from = _mm_set1_epi8(static_cast<char>(set.from == 0 ? 0xFF : set.from));
    const __m128i range_on = _mm_set1_epi8(static_cast<char>(set.from == 0 ? 0 : 0xFF));
    __m128i wanted[ByteSet::kMostBytes];
    for (std::size_t k = 0; k < ByteSet::kMostBytes; ++k)
        wanted[k] = _mm_set1_epi8(static_cast<char>(set.count == 0 ? 0 : set.bytes[k < set.count ? k : set.count - 1]));
    const auto next = [&](std::size_t at) {
        using namespace byte_scan_detail;
        const std::size_t size = text.size();
        if (set.count == 0) return next_in_blocks(bytes, size, at, from, range_on, wanted, std::make_index_sequence<0>());
        if (set.count <= 2) return next_in_blocks(bytes, size, at, from, range_on, wanted, std::make_index_sequence<2>());
        if (set.count <= 4) return next_in_blocks(bytes, size, at, from, range_on, wanted, std::make_index_sequence<4>());
        return next_in_blocks(bytes, size, at, from, range_on, wanted, std::make_index_sequence<ByteSet::kMostBytes>());
    };
#else
    const auto next = [](std::size_t at) { return at; };
#endif
    for (std::size_t at = 0; at < text.size();) {
        at = next(at);
        while (at < text.size() && !in_set(bytes[at])) ++at;
        if (at >= text.size()) return;
        at = on_hit(at);
    }
}

}  // namespace qz
