// The narrowest of 1-, 2- and 4-byte integers, or doubles, for the values of a numeric column.
#include "host/column.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/huge_pages.h"

namespace zoq::host {
namespace {

// Bytes a value needs: a whole number (not -0) in the range of a 1-, 2- or 4-byte integer less
// its smallest value, which marks the missing value; the missing value itself fits any width.
size_t width_for(double x) {
  if (std::isnan(x)) {
    const double missing = std::numeric_limits<double>::quiet_NaN();
    return std::memcmp(&x, &missing, sizeof x) == 0 ? 1 : 8;
  }
  if (x != std::trunc(x) || (x == 0 && std::signbit(x))) return 8;
  const double a = std::fabs(x);
  if (a <= std::numeric_limits<int8_t>::max()) return 1;
  if (a <= std::numeric_limits<int16_t>::max()) return 2;
  if (a <= std::numeric_limits<int32_t>::max()) return 4;
  return 8;
}

template <class I>
void write_integer(double x, unsigned char* p) {
  const I v = std::isnan(x) ? std::numeric_limits<I>::min() : static_cast<I>(x);
  std::memcpy(p, &v, sizeof v);
}

void write_value(double x, unsigned char* p, size_t width) {
  switch (width) {
    case 1: return write_integer<int8_t>(x, p);
    case 2: return write_integer<int16_t>(x, p);
    case 4: return write_integer<int32_t>(x, p);
    default: std::memcpy(p, &x, sizeof x);
  }
}

}  // namespace

void numeric_column::push_back(double x) {
  const size_t need = width_for(x);
  if (need > width_) widen(need);
  const size_t at = bytes_.size();
  bytes_.resize(at + width_);
  write_value(x, bytes_.data() + at, width_);
}

void numeric_column::reserve(size_t n) {
  bytes_.reserve(n * width_);
  platform::advise_huge_pages(bytes_.data(), bytes_.capacity());
}

void numeric_column::push_wider(int32_t v) {
  const size_t need = v <= std::numeric_limits<int8_t>::max() ? 1 : v <= std::numeric_limits<int16_t>::max() ? 2 : 4;
  if (need > width_) widen(need);
  if (width_ == 1) {
    bytes_.push_back(static_cast<unsigned char>(v));
    return;
  }
  const size_t at = bytes_.size();
  bytes_.resize(at + width_);
  write_value(v, bytes_.data() + at, width_);
}

void numeric_column::push_missing() {
  if (width_ != 1) return push_back(std::numeric_limits<double>::quiet_NaN());
  bytes_.push_back(static_cast<unsigned char>(std::numeric_limits<int8_t>::min()));
}

bool numeric_column::push_wholes(const int32_t* values, size_t n) {
  int32_t most = -1;
  for (size_t i = 0; i < n; ++i) most = std::max(most, values[i]);
  if (width_ == 1 && most <= std::numeric_limits<int8_t>::max()) {
    // Through a block on the stack: a resize would write every new byte twice.
    unsigned char block[256];
    for (size_t from = 0; from < n; from += sizeof block) {
      const size_t m = std::min(sizeof block, n - from);
      for (size_t i = 0; i < m; ++i) {
        const int32_t v = values[from + i];
        block[i] = static_cast<unsigned char>(v < 0 ? std::numeric_limits<int8_t>::min() : v);
      }
      bytes_.insert(bytes_.end(), block, block + m);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (values[i] < 0) push_missing();
      else push_whole(values[i]);
    }
  }
  return most >= 0;
}

void numeric_column::widen(size_t width) {
  const size_t n = size();
  std::vector<unsigned char> wider;
  wider.reserve(std::max(capacity(), n + 1) * width);
  wider.resize(n * width);
  for (size_t i = 0; i < n; ++i) write_value((*this)[i], wider.data() + i * width, width);
  bytes_.swap(wider);
  width_ = width;
}

}  // namespace zoq::host
