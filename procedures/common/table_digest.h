#pragma once
// A SHA-256 digest of the arrays a step hands the library, so that a later step can know, without
// keeping the arrays, that it hands the same ones: two different tables share a digest with a
// chance of 2^-128 even against someone who builds them to.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zoq::proc {

using digest_value = std::array<uint8_t, 32>;

class table_digest {
 public:
  void add(const void* bytes, size_t n);
  // Counts and flags go in as 64-bit numbers, so that "2 then 34" never reads as "23 then 4".
  void add_count(int64_t n) { add(&n, sizeof n); }
  template <class T>
  void add_array(const T* values, int64_t n) {
    add_count(n);
    if (n > 0) add(values, static_cast<size_t>(n) * sizeof(T));
  }
  // Arrays whose values fit in fewer bytes go in shorter, the digest's cost being the bytes it
  // reads, in a form flagged apart from the plain one so that no two arrays share their bytes.
  // Values of 0 to 2^31 - 1 in as many bits each as the largest takes, low bits first; else
  // (a value below 0) as add_array.
  void add_small_values(const int32_t* values, int64_t n);
  // Whole numbers from 0 to 2^53 (not -0) seven bits a byte, the last byte of each below 128;
  // else as add_array.
  void add_whole_numbers(const double* values, int64_t n);
  // The digest of everything added; the object is spent.
  digest_value finish();

 private:
  void block(const uint8_t* p);
  uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t held_[64] = {};
  size_t nheld_ = 0;
  uint64_t total_ = 0;
};

}  // namespace zoq::proc
