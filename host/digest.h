#pragma once
// A 64-bit digest of a stream of bytes, the same however the stream is cut into pieces: two
// passes over a file that read the same bytes give the same digest, and a change of any byte
// gives another one but with a chance of 2^-64. Four independent lanes of 8-byte words keep it
// far faster than the parsing it accompanies. Not for adversaries: it finds accidents.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zoq::host {

class byte_digest {
 public:
  void add(const char* p, size_t n) {
    total_ += n;
    if (held_ > 0) {
      const size_t take = n < kStripe - held_ ? n : kStripe - held_;
      std::memcpy(tail_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < kStripe) return;
      stripe(tail_);
      held_ = 0;
    }
    for (; n >= kStripe; p += kStripe, n -= kStripe) stripe(p);
    std::memcpy(tail_, p, n);
    held_ = n;
  }

  uint64_t value() const {
    uint64_t h = total_ * kPrime1;
    for (const uint64_t lane : lanes_) h = mix(h ^ lane, lane);
    for (size_t i = 0; i < held_; ++i) h = mix(h, static_cast<unsigned char>(tail_[i]) + 1);
    return h ^ (h >> 29);
  }
  uint64_t bytes() const { return total_; }

 private:
  static constexpr size_t kStripe = 32;
  static constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
  static constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;

  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t mix(uint64_t h, uint64_t word) { return rotl(h + word * kPrime2, 31) * kPrime1; }

  void stripe(const char* p) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, p + 8 * k, sizeof w);
      lanes_[k] = mix(lanes_[k], w);
    }
  }

  uint64_t lanes_[4] = {kPrime1, kPrime2, kPrime1 ^ kPrime2, kPrime1 + kPrime2};
  uint64_t total_ = 0;
  char tail_[kStripe] = {};
  size_t held_ = 0;
};

}  // namespace zoq::host
