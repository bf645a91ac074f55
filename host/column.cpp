// The narrowest of 1-, 2- and 4-byte integers, or doubles, for the values of a numeric column.
#include "host/column.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/simd/separators.h"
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

// Whole numbers, or the missing value for -1, as `T` at out: what write_value stores for them.
template <class T>
void write_wholes(const int32_t* values, size_t n, unsigned char* out) {
  for (size_t i = 0; i < n; ++i) {
    T v;
    if constexpr (std::is_same_v<T, double>)
      v = values[i] < 0 ? std::numeric_limits<double>::quiet_NaN() : values[i];
    else
      v = values[i] < 0 ? std::numeric_limits<T>::min() : static_cast<T>(values[i]);
    std::memcpy(out + i * sizeof(T), &v, sizeof(T));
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
  if (width_ == 1 && bytes_.size() + n <= bytes_.capacity()) {
    // Written as bytes while the largest is found, and taken back should one not fit: within
    // the storage reserved, which a wider column would take as its own size.
    const size_t at = bytes_.size();
    bytes_.resize(at + n);
    unsigned char* out = bytes_.data() + at;
    most = simd::byte_values(values, n, out);
    if (most <= std::numeric_limits<int8_t>::max()) {
      // The next values' lines asked for now, while the reader parses them: each column's
      // stores would otherwise wait on memory, one stream of them a column.
      for (size_t k = 0; k < n; k += 64) __builtin_prefetch(out + n + k, 1);
      return most >= 0;
    }
    bytes_.resize(at);
  } else {
    for (size_t i = 0; i < n; ++i) most = std::max(most, values[i]);
  }
  if (width_ == 1 && most <= std::numeric_limits<int8_t>::max()) {
    const size_t at = bytes_.size();
    bytes_.resize(at + n);
    simd::byte_values(values, n, bytes_.data() + at);
  } else if (width_ > 2 || (width_ == 2 && most <= std::numeric_limits<int16_t>::max())) {
    // A wider column that holds them all (identifiers, counts): written at once too.
    const size_t at = bytes_.size();
    bytes_.resize(at + n * width_);
    unsigned char* const out = bytes_.data() + at;
    switch (width_) {
      case 2: write_wholes<int16_t>(values, n, out); break;
      case 4: write_wholes<int32_t>(values, n, out); break;
      default: write_wholes<double>(values, n, out);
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
  decltype(bytes_) wider;
  wider.reserve(std::max(capacity(), n + 1) * width);
  wider.resize(n * width);
  for (size_t i = 0; i < n; ++i) write_value((*this)[i], wider.data() + i * width, width);
  bytes_.swap(wider);
  width_ = width;
}

column_prefault::column_prefault(const std::vector<numeric_column>& columns) {
  // Below this the faults cost less than a thread.
  constexpr size_t kWorthAThread = size_t{32} << 20;
  // The reader fills every column at about the same pace: a slice of each in turn keeps ahead.
  static constexpr size_t kSlice = size_t{2} << 20;
  struct block {
    const unsigned char* at;
    size_t bytes;
  };
  std::vector<block> blocks;
  size_t total = 0;
  try {
    for (const numeric_column& c : columns) {
      const size_t bytes = c.capacity() * c.width();
      if (bytes >= kSlice) blocks.push_back({c.data(), bytes});
      total += bytes;
    }
    if (total < kWorthAThread) return;
    thread_ = std::thread([blocks = std::move(blocks)]() noexcept {
      for (size_t from = 0;; from += kSlice) {
        bool more = false;
        for (const block& b : blocks) {
          if (from >= b.bytes) continue;
          platform::populate_for_writing(b.at + from, std::min(kSlice, b.bytes - from));
          more = true;
        }
        if (!more) return;
      }
    });
  } catch (...) {
    // No storage for the list or no thread: the reader faults the pages in itself.
  }
}

column_prefault::~column_prefault() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace zoq::host
