// Where the separators of CSV text stand: bit k of word w set exactly where byte 64 w + k is a
// comma or a line break. The host's reader of plain records takes its fields from these marks,
// so the bytes between two separators are looked at once, when the field is parsed. Header only:
// the host compiles it into itself, as it links nothing of the library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/copies.h"

namespace zoq::simd {

// W words of 8 bytes as the lanes of one vector.
template <int W>
struct word_lanes {
  typedef uint64_t type __attribute__((vector_size(8 * W)));
};

struct separator_kernel {
  static constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL, kOnes = 0x0101010101010101ULL;

  // For each 8-byte word, its bytes that are a comma or a line break as 8 bits, byte i's at bit
  // i. A byte equal to c leaves 0 in x = w ^ c, and exactly such bytes keep the high bit clear in
  // ((x & 0x7F..) + 0x7F..) | x; the shifts then gather the high bits (at 8 i + 7) into the low
  // byte, each of bits 0..7 taking one of them and nothing else. Lane by lane: a word alone or
  // the words of a vector give the same bits.
  template <class U>
  static inline ZOQ_ALWAYS_INLINE U word_marks(U w) {
    const U comma = w ^ (kOnes * ','), line = w ^ (kOnes * '\n');
    const U zero_comma = ~(((comma & kLow) + kLow) | comma);
    const U zero_line = ~(((line & kLow) + kLow) | line);
    U x = ((zero_comma | zero_line) & ~kLow) >> 7;
    x |= x >> 7;
    x |= x >> 14;
    x |= x >> 28;
    return x & 0xFF;
  }

  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const char* text, size_t words, uint64_t* marks) {
    static_assert(std::endian::native == std::endian::little, "byte k of a word read is its k-th");
    if constexpr (L == isa::plain) {
      for (size_t w = 0; w < words; ++w) {
        uint64_t m = 0;
        for (int k = 0; k < 8; ++k) {
          uint64_t word;
          std::memcpy(&word, text + 64 * w + 8 * k, 8);
          m |= word_marks(word) << (8 * k);
        }
        marks[w] = m;
      }
    } else {
      // The 8 words of 64 bytes in one vector (AVX-512) or two (AVX2).
      constexpr int W = L == isa::avx512 ? 8 : 4;
      using lanes = typename word_lanes<W>::type;
      lanes shift;
      for (int k = 0; k < W; ++k) shift[k] = static_cast<uint64_t>(8 * k);
      for (size_t w = 0; w < words; ++w) {
        lanes m = {};
        for (int half = 0; half < 8 / W; ++half) {
          lanes v;
          std::memcpy(&v, text + 64 * w + 8 * W * half, sizeof v);
          m |= word_marks(v) << (shift + static_cast<uint64_t>(8 * W * half));
        }
        uint64_t r = 0;
        for (int k = 0; k < W; ++k) r |= m[k];
        marks[w] = r;
      }
    }
  }
};

// The marks of text[0..n) into marks[0..(n + 63) / 64), at the level the process runs at; bits
// of the last word past n are clear.
inline void separator_marks(const char* text, size_t n, uint64_t* marks) {
  const size_t whole = n / 64;
  copies<separator_kernel, void(const char*, size_t, uint64_t*)>::run(text, whole, marks);
  if (const size_t rest = n % 64; rest > 0) {
    char tail[64] = {};
    std::memcpy(tail, text + 64 * whole, rest);
    separator_kernel::run<isa::plain>(tail, 1, marks + whole);
    marks[whole] &= (uint64_t{1} << rest) - 1;
  }
}

}  // namespace zoq::simd
