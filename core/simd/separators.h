// Where the separators of CSV text stand: bit k of word w set exactly where byte 64 w + k is a
// comma or a line break; and where its bytes are neither a digit nor a comma. The host's reader
// of plain records takes its fields from these marks, and knows a record of one digit a cell or
// none from them without looking at its bytes. Beside them, the kernels that give the cells'
// values: of one digit or none by the separator that ends each, and whole numbers as the bytes
// of a column one byte wide. Header only: the host compiles it into itself, as it links nothing
// of the library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/copies.h"

#if ZOQ_SIMD_X86
#include <immintrin.h>
#endif

namespace zoq::simd {

#if ZOQ_SIMD_X86
// The marks of `words` words of 64 bytes, a byte of each kind compared 32 at a time and its mask
// taken whole: the same bits as the plain loop below. The vector copies call it (AVX-512 has
// AVX2 beneath it); a function of its own, as the comparisons are the instruction set's own.
__attribute__((target("avx2"))) inline void separator_marks_avx2(const char* text, size_t words,
                                                                 uint64_t* separators,
                                                                 uint64_t* others) {
  const __m256i comma = _mm256_set1_epi8(','), line = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9);
  for (size_t w = 0; w < words; ++w) {
    uint64_t s = 0, o = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 64 * w + 32 * half));
      const __m256i is_comma = _mm256_cmpeq_epi8(v, comma);
      const __m256i d = _mm256_sub_epi8(v, zero);
      const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d);
      const auto sep = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_or_si256(is_comma, _mm256_cmpeq_epi8(v, line))));
      const auto other =
          ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(is_comma, is_digit)));
      s |= uint64_t{sep} << (32 * half);
      o |= uint64_t{other} << (32 * half);
    }
    separators[w] = s;
    others[w] = o;
  }
}
#endif

// For each byte of marks, the shuffle that takes the bytes it marks to the front in order (the
// rest cleared), and their count.
struct marked_bytes_table {
  uint64_t pick[256];
  unsigned char count[256];
};

constexpr marked_bytes_table make_marked_bytes_table() {
  marked_bytes_table t{};
  for (unsigned m = 0; m < 256; ++m) {
    uint64_t pick = 0;
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (m >> b & 1) pick |= uint64_t{b} << (8 * k++);
    for (unsigned rest = k; rest < 8; ++rest) pick |= uint64_t{0x80} << (8 * rest);
    t.pick[m] = pick;
    t.count[m] = static_cast<unsigned char>(k);
  }
  return t;
}

inline constexpr marked_bytes_table kMarkedBytes = make_marked_bytes_table();

#if ZOQ_SIMD_X86
// marked_values (below) eight bytes at a time: each byte of marks picks its bytes with one
// shuffle, and the eight picked are stored whole, the next ones written over those not taken.
__attribute__((target("avx2"))) inline size_t marked_values_avx2(const unsigned char* values,
                                                                 const uint64_t* marks,
                                                                 size_t words,
                                                                 unsigned char* out) {
  size_t k = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t m = marks[w];
    const unsigned char* v = values + 64 * w;
    for (int g = 0; g < 8; ++g, m >>= 8, v += 8) {
      const auto bits = static_cast<unsigned>(m & 0xFF);
      const __m128i picked =
          _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kMarkedBytes.pick[bits])));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), picked);
      k += kMarkedBytes.count[bits];
    }
  }
  return k;
}

// marked_places (below) eight bytes at a time: each byte of marks gives the places it marks from
// its shuffle's indices, widened and added to the byte's place, and the eight are stored whole.
__attribute__((target("avx2"))) inline size_t marked_places_avx2(const uint64_t* marks,
                                                                 size_t words, size_t base,
                                                                 size_t* out) {
  size_t k = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t m = marks[w];
    for (int g = 0; g < 8; ++g, m >>= 8) {
      const auto bits = static_cast<unsigned>(m & 0xFF);
      const __m128i pick = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kMarkedBytes.pick[bits]));
      const __m256i at = _mm256_set1_epi64x(static_cast<long long>(base + 64 * w + 8 * g));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                          _mm256_add_epi64(_mm256_cvtepu8_epi64(pick), at));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 4),
                          _mm256_add_epi64(_mm256_cvtepu8_epi64(_mm_srli_si128(pick, 4)), at));
      k += kMarkedBytes.count[bits];
    }
  }
  return k;
}
#endif

struct separator_kernel {
  static constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL, kOnes = 0x0101010101010101ULL;

  // Per byte of w, the high bit set exactly where the byte is below c (c at most 128): the high
  // bit set first keeps every subtraction within its byte.
  template <class U>
  static inline ZOQ_ALWAYS_INLINE U below(U w, uint64_t c) {
    return ~((w | ~kLow) - kOnes * c) & ~w & ~kLow;
  }
  // Per byte of w, the high bit set exactly where the byte is c: x = w ^ c is 0 there, and only
  // there keeps its high bit clear in ((x & 0x7F..) + 0x7F..) | x.
  template <class U>
  static inline ZOQ_ALWAYS_INLINE U equal(U w, uint64_t c) {
    const U x = w ^ (kOnes * c);
    return ~(((x & kLow) + kLow) | x) & ~kLow;
  }
  // The high bits of each word's bytes (at 8 i + 7) as 8 bits, byte i's at bit i: each of bits
  // 0..7 takes one of them and nothing else.
  template <class U>
  static inline ZOQ_ALWAYS_INLINE U gather(U high) {
    U x = high >> 7;
    x |= x >> 7;
    x |= x >> 14;
    x |= x >> 28;
    return x & 0xFF;
  }
  // For each 8-byte word, as 8 bits: its separators, and its bytes that are neither a digit nor
  // a comma. Lane by lane: a word alone or the words of a vector give the same bits.
  template <class U>
  static inline ZOQ_ALWAYS_INLINE void word_marks(U w, U& separators, U& others) {
    const U comma = equal(w, ','), digit = below(w, '9' + 1) & ~below(w, '0');
    separators = gather(comma | equal(w, '\n'));
    others = gather(~(comma | digit) & ~kLow);
  }

  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const char* text, size_t words, uint64_t* separators,
                                           uint64_t* others) {
    static_assert(std::endian::native == std::endian::little, "byte k of a word read is its k-th");
    if constexpr (L == isa::plain) {
      for (size_t w = 0; w < words; ++w) {
        uint64_t s = 0, o = 0;
        for (int k = 0; k < 8; ++k) {
          uint64_t word, sk, ok;
          std::memcpy(&word, text + 64 * w + 8 * k, 8);
          word_marks(word, sk, ok);
          s |= sk << (8 * k);
          o |= ok << (8 * k);
        }
        separators[w] = s;
        others[w] = o;
      }
    } else {
#if ZOQ_SIMD_X86
      separator_marks_avx2(text, words, separators, others);
#endif
    }
  }
};

// The marks of text[0..n) into separators[0..(n + 63) / 64) (its commas and line breaks) and
// others[0..(n + 63) / 64) (its bytes that are neither a digit nor a comma), at the level the
// process runs at; bits of the last words past n are clear.
inline void separator_marks(const char* text, size_t n, uint64_t* separators, uint64_t* others) {
  const size_t whole = n / 64;
  copies<separator_kernel, void(const char*, size_t, uint64_t*, uint64_t*)>::run(
      text, whole, separators, others);
  if (const size_t rest = n % 64; rest > 0) {
    char tail[64] = {};
    std::memcpy(tail, text + 64 * whole, rest);
    separator_kernel::run<isa::plain>(tail, 1, separators + whole, others + whole);
    separators[whole] &= (uint64_t{1} << rest) - 1;
    others[whole] &= (uint64_t{1} << rest) - 1;
  }
}

// What a cell of one digit or none is worth where a separator ends it: values[i] for the byte
// text[i], the digit text[i - 1] holds, or 0x80 (the missing value of a byte-wide column) where
// that byte is no digit or precedes the text; values holds n + 1 bytes. A plain loop of bytes,
// which each copy's compiler widens to its vectors.
struct cell_value_kernel {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const char* text, size_t n, unsigned char* values) {
    for (size_t i = 0; i < n; ++i) {
      const auto d = static_cast<unsigned char>(text[i] - '0');
      values[i + 1] = d < 10 ? d : 0x80;
    }
  }
};

inline void cell_values(const char* text, size_t n, unsigned char* values) {
  values[0] = 0x80;
  copies<cell_value_kernel, void(const char*, size_t, unsigned char*)>::run(text, n, values);
}

// What a cell of one digit or none is worth to a column of such cells, from its last byte and
// the one before: out[i] for the cell whose last byte is text[i] (none where that is the
// separator before it), as a signed byte: -1 (0xFF) for an empty cell, its digit where the byte
// before is a separator, 0x7F for any other cell. The byte before text[0] counts as a separator.
// A plain loop of bytes, which each copy's compiler widens to its vectors.
struct short_cell_kernel {
  static inline ZOQ_ALWAYS_INLINE unsigned char value(unsigned char last, unsigned char before) {
    const bool last_separates = last == ',' || last == '\n';
    const bool before_separates = before == ',' || before == '\n';
    const auto d = static_cast<unsigned char>(last - '0');
    const unsigned char cell = d < 10 && before_separates ? d : 0x7F;
    return last_separates ? 0xFF : cell;
  }
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const char* text, size_t n, unsigned char* out) {
    if (n == 0) return;
    out[0] = value(static_cast<unsigned char>(text[0]), ',');
    for (size_t i = 1; i < n; ++i)
      out[i] = value(static_cast<unsigned char>(text[i]), static_cast<unsigned char>(text[i - 1]));
  }
};

inline void short_cells(const char* text, size_t n, unsigned char* out) {
  copies<short_cell_kernel, void(const char*, size_t, unsigned char*)>::run(text, n, out);
}

// Whole numbers or the missing value (any below 0) as a column of a byte a value stores them:
// out[i] the value, or 0x80 for the missing one. Returns the largest value, -1 if none: the bytes
// stand only where it is at most 127. A plain loop, which each copy's compiler widens.
struct byte_value_kernel {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE int32_t run(const int32_t* values, size_t n, unsigned char* out) {
    int32_t most = -1;
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = values[i];
      most = v > most ? v : most;
      out[i] = static_cast<unsigned char>(v < 0 ? 0x80 : v);
    }
    return most;
  }
};

inline int32_t byte_values(const int32_t* values, size_t n, unsigned char* out) {
  return copies<byte_value_kernel, int32_t(const int32_t*, size_t, unsigned char*)>::run(values, n,
                                                                                          out);
}

// The bytes of values that the marks point at, in order: out[k] = values[64 w + b] for the k-th
// bit b set in marks[0..words); returns how many. values holds 64 words bytes; out holds 8 bytes
// past the last, which may be written.
struct marked_value_kernel {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE size_t run(const unsigned char* values, const uint64_t* marks,
                                             size_t words, unsigned char* out) {
#if ZOQ_SIMD_X86
    if constexpr (L != isa::plain) return marked_values_avx2(values, marks, words, out);
#endif
    size_t k = 0;
    for (size_t w = 0; w < words; ++w)
      for (uint64_t m = marks[w]; m != 0; m &= m - 1)
        out[k++] = values[64 * w + static_cast<size_t>(__builtin_ctzll(m))];
    return k;
  }
};

inline size_t marked_values(const unsigned char* values, const uint64_t* marks, size_t words,
                            unsigned char* out) {
  return copies<marked_value_kernel, size_t(const unsigned char*, const uint64_t*, size_t,
                                            unsigned char*)>::run(values, marks, words, out);
}

// The places of the bits set in marks[0..words), in order, from `base`: out[k] = base + 64 w + b
// for the k-th bit b of marks[w]; returns how many. out holds 8 places past the last, which may
// be written.
struct marked_place_kernel {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE size_t run(const uint64_t* marks, size_t words, size_t base,
                                             size_t* out) {
#if ZOQ_SIMD_X86
    if constexpr (L != isa::plain) return marked_places_avx2(marks, words, base, out);
#endif
    size_t k = 0;
    for (size_t w = 0; w < words; ++w)
      for (uint64_t m = marks[w]; m != 0; m &= m - 1)
        out[k++] = base + 64 * w + static_cast<size_t>(__builtin_ctzll(m));
    return k;
  }
};

inline size_t marked_places(const uint64_t* marks, size_t words, size_t base, size_t* out) {
  return copies<marked_place_kernel, size_t(const uint64_t*, size_t, size_t, size_t*)>::run(
      marks, words, base, out);
}

}  // namespace zoq::simd
