/*
 * Computes a SHA-256 digest incrementally: add gathers bytes into 64-byte blocks and hands each
 * full block to block, which folds it into state_. add_small_values and add_whole_numbers pack
 * arrays into shorter byte forms, staged in a local buffer and passed to add in chunks. Each of
 * them first adds a flag saying whether the compact or the plain form follows. finish pads the
 * message, appends its bit length and reads out state_, after which the object takes no more
 * input.
 */
#include "procedures/common/table_digest.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zoq::proc {
namespace {

// One word per round of block, added into t1.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Used only with r from 2 to 25; r of 0 would shift by 32.
uint32_t rotr(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

}  // namespace

void table_digest::block(const uint8_t* p) {
  uint32_t w[64];
  // Message words are read big-endian.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
           uint32_t{p[4 * i + 3]};
  // Extends the 16 message words to the 64-word schedule.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4],
           f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const uint32_t next[8] = {a, b, c, d, e, f, g, h};
  // The block's result is added onto the previous state, not stored in its place.
  for (int i = 0; i < 8; ++i) state_[i] += next[i];
}

void table_digest::add(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  total_ += n;
  while (n > 0) {
    // take never exceeds the room left in held_. With nheld_ 10 and n 100, 54 bytes complete a
    // block, then the other 46 wait in held_.
    const size_t take = n < 64 - nheld_ ? n : 64 - nheld_;
    // A whole block with nothing pending is compressed straight from the caller's bytes, without
    // copying.
    if (nheld_ == 0 && take == 64) {
      block(p);
    } else {
      std::memcpy(held_ + nheld_, p, take);
      nheld_ += take;
      if (nheld_ == 64) {
        block(held_);
        nheld_ = 0;
      }
    }
    p += take;
    n -= take;
  }
}

namespace {

// What the compact forms stage before a call of add: a few blocks' worth.
constexpr size_t kStage = 4096;

// Seven bits a byte, low bits first; at most ten bytes.
size_t put_whole(uint64_t u, uint8_t* out) {
  size_t k = 0;
  // For 300, the bytes are 172 (the low seven bits 44 plus 128) and then 2.
  for (; u >= 128; u >>= 7) out[k++] = static_cast<uint8_t>(u | 128);
  out[k++] = static_cast<uint8_t>(u);
  return k;
}

bool whole(double x) {
  // signbit rejects -0, which passes the other tests.
  return x >= 0.0 && x <= 9007199254740992.0 && std::floor(x) == x && !std::signbit(x);
}

}  // namespace

void table_digest::add_small_values(const int32_t* values, int64_t n) {
  int32_t least = 0, most = 0;
  for (int64_t i = 0; i < n; ++i) {
    least = std::min(least, values[i]);
    most = std::max(most, values[i]);
  }
  // Bits each value takes: those of the largest; -1 flags the plain form.
  int width = 0;
  while (width < 31 && (most >> width) != 0) ++width;
  add_count(least < 0 ? -1 : width);
  if (least < 0) return add_array(values, n);
  add_count(n);
  // The eight spare bytes take the full eight-byte word written when held is just below kStage.
  uint8_t stage[kStage + 8];
  size_t held = 0;
  uint64_t bits = 0;
  int nbits = 0;
  // Eight values of `width` bits take `width` whole bytes: up to 8 bits each, eight values are
  // one word, put together without a chain from value to value, whose low bytes go in at once.
  int64_t i = 0;
  if (width <= 8)
    for (; i + 8 <= n; i += 8) {
      uint64_t word = 0;
      // Each value is below 2^width, so the fields never overlap. At width 3, eight values fill 24
      // bits, which are 3 bytes; the other five bytes written are overwritten by the next word.
      for (int k = 0; k < 8; ++k) word |= static_cast<uint64_t>(values[i + k]) << (k * width);
      for (int k = 0; k < 8; ++k) stage[held + k] = static_cast<uint8_t>(word >> (8 * k));
      held += static_cast<size_t>(width);
      if (held < kStage) continue;
      add(stage, held);
      held = 0;
    }
  // Else, and for the last values, bytes leave four at a time once 32 bits are held: a value
  // adds at most 31 bits to fewer than 32.
  for (; i < n; ++i) {
    // nbits is below 32 here and width at most 31, so the sum fits in 64 bits.
    bits |= static_cast<uint64_t>(values[i]) << nbits;
    nbits += width;
    if (nbits < 32) continue;
    for (int k = 0; k < 4; ++k) stage[held++] = static_cast<uint8_t>(bits >> (8 * k));
    bits >>= 32;
    nbits -= 32;
    if (held < kStage) continue;
    add(stage, held);
    held = 0;
  }
  // Flushes the remaining bits, rounded up to whole bytes. Width 0 (all values zero) writes no
  // bytes.
  for (; nbits > 0; nbits -= 8, bits >>= 8) stage[held++] = static_cast<uint8_t>(bits);
  add(stage, held);
}

void table_digest::add_whole_numbers(const double* values, int64_t n) {
  // A negative n reads nothing and counts as all whole.
  const bool all_whole = std::all_of(values, values + std::max<int64_t>(n, 0), whole);
  add_count(all_whole ? 1 : 0);
  if (!all_whole) return add_array(values, n);
  add_count(n);
  uint8_t stage[kStage + 10];
  size_t held = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Exact, as each value is whole and at most 2^53. The ten spare bytes hold the longest
    // encoding.
    held += put_whole(static_cast<uint64_t>(values[i]), stage + held);
    if (held < kStage) continue;
    add(stage, held);
    held = 0;
  }
  add(stage, held);
}

digest_value table_digest::finish() {
  // The length is taken before padding, so the padding is not counted.
  const uint64_t bits = total_ * 8;
  const uint8_t one = 0x80, zero = 0;
  add(&one, 1);
  while (nheld_ != 56) add(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  add(length, 8);
  digest_value out;
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
  return out;
}

}  // namespace zoq::proc
