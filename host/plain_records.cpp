// The reader of plain records, and what a column keeps of its cells.
#include "host/plain_records.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/simd/separators.h"
#include "platform/always_inline.h"

namespace zoq::host {

// Whether `spelling` gives back `cell`, the text of a number, told from the text alone: a
// shortest text holds at most 15 significant digits, which every double keeps, without a leading
// or trailing zero, in fixed notation where that is no longer than the scientific one. False
// for some cells it does spell (17 digits, "1e-05"): those are kept for nothing, cheaper than
// writing every value's shortest text to compare.
bool spelled_as_written(std::string_view cell) {
  const char* p = cell.data();
  const char* const end = p + cell.size();
  if (p < end && *p == '-') ++p;
  const char* const int_begin = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  const size_t int_len = static_cast<size_t>(p - int_begin);
  // A whole number beyond 15 digits may print as its double's exact digits, not as written.
  if (int_len == 0 || int_len > 15 || (int_len > 1 && *int_begin == '0')) return false;
  size_t frac_len = 0;
  if (p < end) {
    if (*p != '.') return false;
    const char* const frac_begin = ++p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    frac_len = static_cast<size_t>(p - frac_begin);
    if (p != end || frac_len == 0 || end[-1] == '0') return false;
  }
  const bool below_one = *int_begin == '0';  // 0.xxx
  if (below_one && frac_len == 0) return cell.size() == 1;  // "0"; "-0" is kept
  // Significant digits and the decimal exponent of the first of them.
  size_t digits;
  int exponent;
  if (below_one) {
    size_t zeros = 0;
    while (int_begin[2 + zeros] == '0') ++zeros;
    digits = frac_len - zeros;
    exponent = -static_cast<int>(zeros) - 1;
  } else {
    size_t trailing = 0;
    if (frac_len == 0)
      while (trailing + 1 < int_len && int_begin[int_len - 1 - trailing] == '0') ++trailing;
    digits = int_len + frac_len - trailing;
    exponent = static_cast<int>(int_len) - 1;
  }
  if (digits > 15) return false;
  const size_t fixed = int_len + (frac_len > 0 ? 1 + frac_len : 0);
  const size_t scientific =
      digits + (digits > 1 ? 1 : 0) + 2 + (std::abs(exponent) >= 100 ? 3 : 2);
  return fixed <= scientific;
}

// Keeps the cell of `row`; past the budget the column keeps nothing more, and would be read
// again should it turn character.
void keep_cell(column_state& c, size_t row, std::string_view cell) {
  kept_cells& k = c.kept;
  if (k.used() + cell.size() + sizeof(int64_t) + sizeof(uint32_t) > c.keep_budget) {
    c.keeping = false;
    k = kept_cells{};
    return;
  }
  k.bytes.append(cell);
  k.rows.push_back(static_cast<int64_t>(row));
  k.ends.push_back(static_cast<uint32_t>(k.bytes.size()));
}
// The marks of the separators of text[from..n) a piece at a time: small at first, as the general
// path may take the text back after a few records, then larger.
struct separator_piece {
  static constexpr size_t kFirst = 256, kLargest = size_t{16} << 10;
  size_t base = 0, end = 0;  // the bytes the marks stand for, text[base, end)
};

namespace {

enum class plain_cell { other, whole, decimal };

constexpr double kPowersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A number with a sign or a point, or a whole number of 10 to 15 digits or with a leading zero:
// its digits make an integer below 2^53 and its places a power of ten, both exact, and their
// quotient is the nearest double to the text, as the general path's parser gives it.
[[gnu::noinline]] plain_cell parse_decimal(const char* p, size_t len, double& x) {
  const char* const end = p + len;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  size_t digits = 0, places = 0;
  const char* const int_begin = p;
  for (; p < end && static_cast<unsigned char>(*p - '0') < 10 && digits <= 15; ++p, ++digits)
    m = m * 10 + static_cast<uint64_t>(*p - '0');
  if (p == int_begin) return plain_cell::other;
  if (p < end) {
    if (*p != '.') return plain_cell::other;
    const char* const frac_begin = ++p;
    for (; p < end && static_cast<unsigned char>(*p - '0') < 10 && digits <= 15; ++p, ++digits)
      m = m * 10 + static_cast<uint64_t>(*p - '0');
    places = static_cast<size_t>(p - frac_begin);
    if (p != end || places == 0) return plain_cell::other;
  }
  if (digits > 15) return plain_cell::other;
  x = static_cast<double>(m) / kPowersOfTen[places];
  if (negative) x = -x;
  return plain_cell::decimal;
}

// The cell of `len` bytes at p: empty (-1) or a whole number of 1 to 9 digits without a leading
// zero into `whole`, another number into `x`.
inline ZOQ_ALWAYS_INLINE plain_cell parse_cell(const char* p, size_t len, int32_t& whole,
                                               double& x) {
  if (len == 0) {
    whole = -1;
    return plain_cell::whole;
  }
  const auto first = static_cast<unsigned char>(*p - '0');
  if (len == 1 && first < 10) {
    whole = first;
    return plain_cell::whole;
  }
  if (len <= 9 && first - 1u < 9u) {
    uint32_t v = first;
    size_t i = 1;
    for (; i < len; ++i) {
      const auto d = static_cast<unsigned char>(p[i] - '0');
      if (d >= 10) break;
      v = v * 10 + d;
    }
    if (i == len) {
      whole = static_cast<int32_t>(v);
      return plain_cell::whole;
    }
  }
  return parse_decimal(p, len, x);
}

inline ZOQ_ALWAYS_INLINE uint64_t word_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The places of the lowest and the highest bit set in x, which is not 0: without the test for
// none that std::countr_zero makes where the compiler may not assume the processor's instruction.
inline ZOQ_ALWAYS_INLINE size_t lowest_bit(uint64_t x) {
  return static_cast<size_t>(__builtin_ctzll(x));
}
inline ZOQ_ALWAYS_INLINE size_t highest_bit(uint64_t x) {
  return static_cast<size_t>(63 - __builtin_clzll(x));
}

// The number the last `len` bytes (1 to 8) of the word w spell, or false where one of them is
// no digit: the bytes before them are taken as leading '0's, and the eight digits are summed in
// pairs, fours and eights at once.
inline ZOQ_ALWAYS_INLINE bool digits_value(uint64_t w, size_t len, uint64_t& value) {
  constexpr uint64_t kZeros = 0x3030303030303030ull, kHigh = 0xF0F0F0F0F0F0F0F0ull;
  const uint64_t cell = ~uint64_t{0} << (8 * (8 - len));
  w = (w & cell) | (kZeros & ~cell);
  // Every byte '0' to '9': its high half 3, and still 3 with 6 added.
  if (((w & kHigh) | (((w + 0x0606060606060606ull) & kHigh) >> 4)) != 0x3333333333333333ull)
    return false;
  w -= kZeros;
  w = w * 10 + (w >> 8);
  constexpr uint64_t kPair = 0x000000FF000000FFull;
  value = ((w & kPair) * 0x000F424000000064ull + ((w >> 16) & kPair) * 0x0000271000000001ull) >> 32;
  return true;
}

// A whole number of 2 to 8 digits without a leading zero ending at text[end], read from the
// word that ends there (text[end - 8] must be readable); false leaves it to parse_cell.
inline ZOQ_ALWAYS_INLINE bool short_whole(const char* text, size_t start, size_t end,
                                          int32_t& whole) {
  uint64_t v;
  if (end - start > 8 || end < 8 || text[start] == '0' ||
      !digits_value(word_at(text + end - 8), end - start, v))
    return false;
  whole = static_cast<int32_t>(v);
  return true;
}

// A number with a point, a sign perhaps, 1 to 8 digits before the point and 1 to 7 after it, at
// most 15 in all, ending at text[end] (text[end - 16] must be readable): its digits read from
// the word that ends there with the point taken out, or a word a side, and the same quotient as
// parse_decimal takes; `spelled` says where its value's text is plainly the cell. False leaves
// it to parse_cell.
inline ZOQ_ALWAYS_INLINE bool short_decimal(const char* text, size_t start, size_t end,
                                            double& x, bool& spelled) {
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kScale[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  const uint64_t last = word_at(text + end - 8);
  const size_t len = end - start;
  const uint64_t cell = len >= 8 ? ~uint64_t{0} : ~uint64_t{0} << (8 * (8 - len));
  // The high bit of each byte that is a point: zero exactly there after the xor.
  const uint64_t y = last ^ 0x2E2E2E2E2E2E2E2Eull;
  const uint64_t points = ~(((y & kLow) + kLow) | y) & ~kLow & cell;
  if (points == 0 || (points & (points - 1)) != 0) return false;
  const size_t at = lowest_bit(points) / 8;
  const size_t places = 7 - at, point = end - 8 + at;
  const size_t int_begin = start + (text[start] == '-' ? 1 : 0), int_len = point - int_begin;
  if (places == 0 || int_len == 0 || int_len > 8 || int_len + places > 15) return false;
  uint64_t m;
  if (int_len + places <= 7) {
    // The digits before the point moved up a byte, beside those after it.
    const uint64_t below = (uint64_t{1} << (8 * at)) - 1;
    if (!digits_value((last & ~below & ~(uint64_t{0xFF} << (8 * at))) | (last & below) << 8,
                      int_len + places, m))
      return false;
  } else {
    uint64_t whole, fraction;
    if (!digits_value(last, places, fraction) ||
        !digits_value(word_at(text + point - 8), int_len, whole))
      return false;
    m = whole * kScale[places] + fraction;
  }
  // The sign set by its bit: a branch on it misses on every other cell of a signed covariate.
  const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(m) / kPowersOfTen[places]) |
                        uint64_t{int_begin != start} << 63;
  x = std::bit_cast<double>(bits);
  // Printed as written where its last digit is no 0 and no 0 leads it, unless it is the 0 before
  // the point and no 0 leads the places (spelled_as_written says so for these, and more).
  spelled = (text[end - 1] != '0') &
            ((text[int_begin] != '0') | ((int_len == 1) & (text[point + 1] != '0')));
  return true;
}

// A record of `nv` cells of one digit each ("3,1,2\n"), the most common record of a file of
// answers, into v[j * stride], eight bytes at a time: each even byte a digit, each odd one a
// comma, the last a line break. False for any other record, which the separators' loop reads.
inline ZOQ_ALWAYS_INLINE bool read_digit_record(const char* p, const char* end, size_t nv,
                                                int32_t* v, size_t stride) {
  const size_t bytes = 2 * nv;
  if (static_cast<size_t>(end - p) < bytes || p[bytes - 1] != '\n') return false;
  constexpr uint64_t kPairs = 0x2C302C302C302C30ull;  // "0,0,0,0," read as a little-endian word
  constexpr uint64_t kSeparators = 0xFF00FF00FF00FF00ull, kDigits = 0x00FF00FF00FF00FFull;
  size_t i = 0;
  // A digit byte d (less '0') is below 10 exactly when d + 0x76 sets neither bit 7 nor bit 8 of
  // its 16-bit lane.
  for (; i + 8 <= bytes - 2; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t x = w ^ kPairs;
    const uint64_t d = x & kDigits;
    if ((x & kSeparators) != 0 || ((d + 0x0076007600760076ull) & 0x0180018001800180ull) != 0)
      return false;
    for (size_t m = 0; m < 4; ++m)
      v[(i / 2 + m) * stride] = static_cast<int32_t>((d >> (16 * m)) & 0xFF);
  }
  for (; i < bytes; i += 2) {
    const auto digit = static_cast<unsigned char>(p[i] - '0');
    if (digit >= 10 || (i + 2 < bytes && p[i + 1] != ',')) return false;
    v[(i / 2) * stride] = digit;
  }
  return true;
}


// The marks of text[from..) into marks (separators) and others, the word after them clear.
[[gnu::noinline]] separator_piece mark_piece(const char* text, size_t n, size_t from,
                                             size_t previous, std::vector<uint64_t>& marks,
                                             std::vector<uint64_t>& others) {
  const size_t len = std::min({std::max(2 * previous, separator_piece::kFirst),
                               separator_piece::kLargest, n - from});
  constexpr size_t kWords = separator_piece::kLargest / 64 + 1;
  if (marks.size() < kWords) {
    marks.resize(kWords);
    others.resize(kWords);
  }
  simd::separator_marks(text + from, len, marks.data(), others.data());
  marks[(len + 63) / 64] = others[(len + 63) / 64] = 0;
  return {from, from + len};
}

// The 64 marks from bit `at` on.
inline ZOQ_ALWAYS_INLINE uint64_t marks_at(const uint64_t* marks, size_t at) {
  const size_t w = at / 64, shift = at % 64;
  return shift == 0 ? marks[w] : marks[w] >> shift | marks[w + 1] << (64 - shift);
}

}  // namespace

namespace {
// The bits set in x, without the library's call that std::popcount makes where the compiler
// may not assume the processor's instruction.
inline ZOQ_ALWAYS_INLINE size_t bits_set(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<size_t>((x * 0x0101010101010101ull) >> 56);
}
}  // namespace

// The separators of the next `count` fields from text[at..) into seps_[1..] and the line breaks
// among them into breaks_, marked a piece at a time; `at` moves past the last one taken, and
// `piece` keeps the marks for the next call. Returns the separators taken, fewer at the text's
// end, and sets `lines` to the line breaks.
size_t plain_records::take_separators(const char* p, size_t n, size_t& at, size_t count,
                                      separator_piece& piece, size_t& lines) {
  size_t k = 0, b = 0;
  size_t* const seps = seps_.data() + 1;
  size_t* const breaks = breaks_.data();
  while (k < count && at < n) {
    if (at >= piece.end) piece = mark_piece(p, n, at, piece.end - piece.base, marks_, others_);
    const size_t words = (piece.end - piece.base + 63) / 64, first = (at - piece.base) / 64;
    marks_[first] &= ~uint64_t{0} << (at - piece.base) % 64;  // those before `at` are taken
    // The words whose separators are all wanted, out at once; then the word of the last wanted.
    size_t w = first;
    for (size_t wanted = k, c; w < words && (c = bits_set(marks_[w])) < count - wanted; ++w)
      wanted += c;
    for (size_t i = first; i < w; ++i)
      for (uint64_t l = marks_[i] & others_[i]; l != 0; l &= l - 1)
        breaks[b++] = piece.base + 64 * i + lowest_bit(l);
    k += simd::marked_places(marks_.data() + first, w - first, piece.base + 64 * first, seps + k);
    at = piece.end;
    if (w == words) continue;
    uint64_t bits = marks_[w], past = bits;
    for (size_t i = count - k; i > 0; --i) past &= past - 1;
    bits &= ~past;
    const size_t base = piece.base + 64 * w;
    at = base + highest_bit(bits) + 1;
    for (uint64_t l = bits & others_[w]; l != 0; l &= l - 1) breaks[b++] = base + lowest_bit(l);
    for (; bits != 0; bits &= bits - 1) seps[k++] = base + lowest_bit(bits);
  }
  lines = b;
  return k;
}

// Records from text[record] on, a batch at a time: the separators of as many records as the
// batch has room for (a few at first, as the general path may take the text back after a few
// records), each record's checked to end at its nv-th, a line break, and then the cells a column
// at a time, where each column's cells take the same branches record after record. Returns where
// the first record it does not take starts.
size_t plain_records::read_fields(const char* p, size_t n, size_t record, size_t& batch,
                                  int64_t& records, std::vector<column_state>& cols,
                                  std::vector<numeric_column>& numbers) {
  const size_t nv = cols.size();
  separator_piece piece;
  size_t at = record, want = 4;
  while (true) {
    const size_t room = std::min(batch_ - batch, want);
    want = std::min(4 * want, batch_);
    seps_[0] = record - 1;  // before the first cell, as the line break before a record is
    size_t lines = 0;
    const size_t k = take_separators(p, n, at, room * nv, piece, lines);
    size_t taken = std::min(k / nv, lines);
    bool cut = taken < room;
    for (size_t r = 0; r < taken; ++r) {
      const size_t end = seps_[(r + 1) * nv];
      if (end != breaks_[r]) {
        taken = r;
        cut = true;
      } else if (end - seps_[r * nv] == 2 * nv) {
        // A record as long as one of a digit a cell: the next may be one, which the record
        // loop reads faster.
        taken = r + 1;
        cut = true;
      }
    }
    if (taken > 0) taken = read_cells(p, taken, batch, nv);
    if (taken == 0) return record;
    record = seps_[taken * nv] + 1;
    records += static_cast<int64_t>(taken);
    batch += taken;
    if (batch == batch_) {
      store(cols, numbers, batch);
      batch = 0;
    }
    if (cut || taken < room) return record;
  }
}

// The cells of the first `count` records whose separators seps_ holds into the batch from slot
// `batch` on, a column at a time; returns how many records lead up to the first whose cell is
// neither empty nor a plain number.
size_t plain_records::read_cells(const char* p, size_t count, size_t batch, size_t nv) {
  // The value of each cell of one digit or none, by the separator that ends it: at
  // e - first for p[e], an empty first cell at 0.
  const signed char* short_cells = nullptr;
  const size_t first = seps_[0] + 1;
  if (std::find(digit_column_.begin(), digit_column_.end(), 1) != digit_column_.end()) {
    const size_t bytes = seps_[count * nv] - first;
    if (cell_value_.size() < bytes + 1) cell_value_.resize(bytes + 1);
    cell_value_[0] = 0xFF;
    simd::short_cells(p + first, bytes, cell_value_.data() + 1);
    short_cells = reinterpret_cast<const signed char*>(cell_value_.data());
  }
  for (size_t j = 0; j < nv; ++j) {
    const size_t* const ends = seps_.data() + 1 + j;
    const size_t* const before = ends - 1;  // the separator before each cell
    const size_t slot = j * batch_ + batch;
    int32_t* const v = values_.data() + slot;
    first_decimal_[j] = count;
    if (digit_column_[j] && short_cells != nullptr) {
      // A column of a digit a cell or none in the batch before: each cell's value from its
      // separator alone, without a branch; any other cell goes above 9.
      int32_t most = -1;
      for (size_t r = 0; r < count; ++r) {
        const int32_t value = short_cells[ends[r * nv] - first];
        v[r] = value;
        most = std::max(most, value);
      }
      if (most <= 9) continue;
    }
    const bool decimals = decimal_column_[j] != 0;
    // The cells of the kind the column held in the batch before, in a loop of their own until
    // the first of another kind; each is one the loop below would take by the same call.
    size_t r = 0;
    if (decimals) {
      for (double x; r < count; ++r) {
        const size_t end = ends[r * nv], start = before[r * nv] + 1;
        bool spelled;
        if (end < 16 || end - start < 2 || !short_decimal(p, start, end, x, spelled)) break;
        v[r] = spelled ? kSpelledDecimal : kDecimal;
        decimals_[slot + r] = x;
        cells_[slot + r] = {p + start, end - start};
      }
      if (r > 0) first_decimal_[j] = 0;
    } else if (!digit_column_[j]) {
      for (; r < count; ++r) {
        const size_t end = ends[r * nv], start = before[r * nv] + 1;
        if (end - start < 2 || !short_whole(p, start, end, v[r])) break;
      }
    }
    // Every cell those loops take is two bytes or more.
    bool wide = r > 0;
    for (; r < count; ++r) {
      const size_t end = ends[r * nv], start = before[r * nv] + 1, len = end - start;
      int32_t value = -1;
      if (len <= 1) {
        const auto digit = static_cast<unsigned char>(p[start] - '0');
        if (len == 1 && digit >= 10) {
          count = r;
          break;
        }
        value = len == 0 ? -1 : digit;
      } else {
        wide = true;
        double x;
        bool spelled = false;
        // The kind the column held in the batch before is tried first.
        plain_cell kind = plain_cell::decimal;
        if (!(decimals && end >= 16 && short_decimal(p, start, end, x, spelled))) {
          if (short_whole(p, start, end, value)) kind = plain_cell::whole;
          else if (decimals || end < 16 || !short_decimal(p, start, end, x, spelled))
            kind = parse_cell(p + start, len, value, x);
        }
        if (kind == plain_cell::other) {
          count = r;
          break;
        }
        if (kind == plain_cell::decimal) {
          value = spelled ? kSpelledDecimal : kDecimal;
          decimals_[slot + r] = x;
          cells_[slot + r] = {p + start, len};
          first_decimal_[j] = std::min(first_decimal_[j], r);
        }
      }
      v[r] = value;
    }
    digit_column_[j] = !wide;
    decimal_column_[j] = first_decimal_[j] < count;
  }
  // A column's decimal counts only in the records taken.
  for (size_t j = 0; j < nv; ++j)
    if (first_decimal_[j] < count) has_decimal_[j] = 1;
  return count;
}

// Records of a digit a cell or none into columns of a byte a value, a word of marks at a time:
// a word whose bytes are all digits, commas and line breaks, no two digits side by side, and
// whose line breaks are exactly the separators that end records, holds nothing but such cells,
// each the byte before its separator or none. Their values go out in the order of the file,
// as the columns store them (a digit, or the missing value), and to the columns a piece at a
// time. Stops at the start of the record that holds the first word of anything else; returns
// the records taken, `record` moved past them.
int64_t plain_records::read_digit_run(const char* p, size_t n, size_t& record,
                                      std::vector<column_state>& cols,
                                      std::vector<numeric_column>& numbers) {
  const size_t nv = cols.size();
  // The cells of a piece (a word more, as a word's are checked once they are out, and the 8
  // bytes they may be written past) and of the record under way before it; then the piece's
  // values, whole words of them.
  const size_t most_cells = separator_piece::kLargest + 64 + nv;
  if (run_.size() < most_cells + separator_piece::kLargest + 65)
    run_.resize(most_cells + separator_piece::kLargest + 65);
  unsigned char* const out = run_.data();
  // The value of the cell each byte of a piece would end.
  unsigned char* const values = run_.data() + most_cells;
  int64_t records = 0;
  size_t k = 0, next_end = nv;  // the cells out, and the count at which a record must end
  size_t taken = record;        // where the records whose ends were checked end
  uint64_t carry = 0;           // whether the byte before the word holds a digit
  size_t previous = 0;
  bool stopped = false;
  for (size_t from = record; from < n && !stopped;) {
    const separator_piece piece = mark_piece(p, n, from, previous, marks_, others_);
    previous = piece.end - piece.base;
    // A piece after the first takes the value of its first cell from the byte before it.
    const size_t before = piece.base > record ? 1 : 0;
    simd::cell_values(p + piece.base - before, previous + before, values);
    // The words checked first, counting their cells; then their cells' values, out at once.
    const size_t k_before = k;
    size_t taken_words = 0;
    for (size_t w = 0, words = (previous + 63) / 64; w < words; ++w) {
      const size_t base = piece.base + 64 * w, bytes = std::min<size_t>(64, piece.end - base);
      const uint64_t sep = marks_[w], breaks = others_[w];
      const uint64_t digits = ~sep & (bytes == 64 ? ~uint64_t{0} : (uint64_t{1} << bytes) - 1);
      const uint64_t after_digit = digits << 1 | carry;
      // The bytes that are neither digits nor commas must be line breaks, and no digit may
      // follow another.
      if ((breaks & ~sep) != 0 || (digits & after_digit) != 0) {
        stopped = true;
        break;
      }
      // Each line break is the separator at which a record ends (one that runs on past its
      // end meets its line break out of place, and is not taken).
      // The separators before each byte of the word, a byte each (at most 64): those before a
      // line break are those before its byte and those of its byte up to it.
      uint64_t per_byte = sep - ((sep >> 1) & 0x5555555555555555ull);
      per_byte = (per_byte & 0x3333333333333333ull) + ((per_byte >> 2) & 0x3333333333333333ull);
      per_byte = (per_byte + (per_byte >> 4)) & 0x0F0F0F0F0F0F0F0Full;
      const uint64_t through = per_byte * 0x0101010101010101ull, before_byte = through << 8;
      size_t ends = next_end;
      bool at_ends = true;
      for (uint64_t e = breaks; e != 0 && at_ends; e &= e - 1) {
        const size_t at = lowest_bit(e), byte = at / 8;
        const size_t in_byte =
            simd::kMarkedBytes.count[(sep >> (8 * byte)) & (0xFFu >> (7 - at % 8))];
        at_ends = k + ((before_byte >> (8 * byte)) & 0xFF) + in_byte == ends;
        ends += nv;
      }
      if (!at_ends) {
        stopped = true;
        break;
      }
      next_end = ends;
      k += through >> 56;
      taken_words = w + 1;
      // A record that runs on past its last separator is none of these.
      if (breaks != 0) taken = base + highest_bit(breaks) + 1;
      if (k >= next_end) {
        stopped = true;
        break;
      }
      carry = digits >> 63;
    }
    simd::marked_values(values + before, marks_.data(), taken_words, out + k_before);
    // The records whose ends were checked go to the columns; the cells of the record under way
    // move to the front.
    const size_t whole = next_end / nv - 1;
    store_digit_run(out, whole, cols, numbers);
    records += static_cast<int64_t>(whole);
    const size_t rest = k - whole * nv;
    if (!stopped) std::memmove(out, out + whole * nv, rest);
    k = rest;
    next_end = nv;
    from = piece.end;
  }
  record = taken;
  return records;
}

// `n` records of nv cells each, in the order of the file, onto the ends of the columns.
void plain_records::store_digit_run(const unsigned char* cells, size_t n,
                                    std::vector<column_state>& cols,
                                    std::vector<numeric_column>& numbers) {
  if (n == 0) return;
  const size_t nv = cols.size();
  for (size_t j = 0; j < nv; ++j) {
    unsigned char* const to = numbers[j].grow(n);
    const unsigned char* const from = cells + j;
    // Eight records' bytes a word, stored at once. Bit 7 of a byte stays set through every value
    // only where all are missing.
    uint64_t all = ~uint64_t{0};
    size_t r = 0;
    for (; r + 8 <= n; r += 8) {
      const unsigned char* const at = from + r * nv;
      uint64_t w = 0;
      for (size_t i = 0; i < 8; ++i) w |= uint64_t{at[i * nv]} << (8 * i);
      std::memcpy(to + r, &w, 8);
      all &= w;
    }
    for (; r < n; ++r) {
      const unsigned char v = from[r * nv];
      to[r] = v;
      all &= 0xFFFFFFFFFFFFFF00ull | v;
    }
    if ((all & 0x8080808080808080ull) != 0x8080808080808080ull) cols[j].any_number = true;
  }
}

int64_t plain_records::read(std::string_view text, std::vector<column_state>& cols,
                            std::vector<numeric_column>& numbers, size_t& used) {
  const size_t nv = cols.size();
  const char* const p = text.data();
  const size_t n = text.size();
  // Records a batch: no more than make a bounded count of cells, so that a header of many
  // variables does not make the batch hold more than the file's bytes justify.
  batch_ = std::clamp<size_t>(kBatchCells / nv, 1, kBatch);
  if (values_.size() != batch_ * nv) {
    values_.resize(batch_ * nv);
    decimals_.resize(batch_ * nv);
    cells_.resize(batch_ * nv);
    has_decimal_.assign(nv, 0);
    first_decimal_.resize(nv);
    digit_column_.assign(nv, 1);
    decimal_column_.assign(nv, 0);
    seps_.resize(batch_ * nv + 16);  // the 8 past the last that marked_places may write
    breaks_.resize(batch_ * nv);
  }
  separator_piece piece;
  int64_t records = 0;
  size_t batch = 0, record = 0;  // the record being read starts at p[record]
  int short_cells_missed = 0;  // records left before a digit a cell is tried again
  int digit_run_missed = 0;  // records left before a run of digit records is tried again
  while (record < n) {
    if (digit_run_missed > 0) {
      --digit_run_missed;
    } else {
      // The records waiting go to the columns first: they may widen one.
      store(cols, numbers, batch);
      batch = 0;
      // After a run the record that stopped it goes to the paths below; a run that took
      // nothing, or columns wider than a byte, leave a while to them.
      digit_run_missed = 64;
      if (std::all_of(numbers.begin(), numbers.end(),
                      [](const numeric_column& c) { return c.width() == 1; })) {
        const int64_t run = read_digit_run(p, n, record, cols, numbers);
        records += run;
        piece = {};  // its marks were written over
        if (run > 0) digit_run_missed = 1;
        if (record == n) break;
      }
    }
    int32_t* const v = values_.data() + batch;
    if (read_digit_record(p + record, p + n, nv, v, batch_)) {
      record += 2 * nv;
    } else {
      // The marks of the piece that holds the record's start, and its next 63 bytes where the
      // text goes on.
      if (record < piece.base || record >= piece.end || (record + 64 > piece.end && piece.end < n))
        piece = mark_piece(p, n, record, piece.end - piece.base, marks_, others_);
      // A record of a digit a cell or none within 64 bytes: its end is the nv-th separator, the
      // one byte in it neither a digit nor a comma, and no two bytes between separators stand
      // side by side. Its cells are taken without a look at any other byte.
      if (nv <= 32 && short_cells_missed == 0) {
        const uint64_t separators = marks_at(marks_.data(), record - piece.base);
        uint64_t last = separators;
        for (size_t j = 1; j < nv; ++j) last &= last - 1;
        last &= ~last + 1;  // the nv-th alone
        const uint64_t through = (last ^ (last - 1)) & ~(last == 0 ? ~uint64_t{0} : 0);
        const uint64_t cells = ~separators & through;
        if (last != 0 && (marks_at(others_.data(), record - piece.base) & through) == last &&
            (cells & (cells << 1)) == 0) {
          uint64_t s = separators;
          for (size_t j = 0; j < nv; ++j) {
            const auto at = static_cast<unsigned>(std::countr_zero(s));
            s &= s - 1;
            const auto has = static_cast<unsigned>(((cells << 1) >> at) & 1);
            const auto digit = static_cast<int32_t>(p[record + at - has] - '0');
            v[j * batch_] = has != 0 ? digit : -1;
          }
          record += static_cast<size_t>(std::countr_zero(last)) + 1;
          goto taken;
        }
        // Records like this one seldom stand alone: the next few go to the fields' loop.
        short_cells_missed = 16;
      } else if (short_cells_missed > 0) {
        --short_cells_missed;
      }
      // Otherwise the fields one after the other, from this record on.
      const size_t stop = read_fields(p, n, record, batch, records, cols, numbers);
      piece = {};
      if (stop == record || stop == n) {
        record = stop;
        break;
      }
      record = stop;
      continue;
    }
  taken:
    ++records;
    if (++batch == batch_) {
      store(cols, numbers, batch);
      batch = 0;
    }
  }
  store(cols, numbers, batch);
  used = record;
  return records;
}

void plain_records::store(std::vector<column_state>& cols, std::vector<numeric_column>& numbers,
                          size_t n) {
  for (size_t j = 0; j < cols.size(); ++j) {
    const int32_t* const v = values_.data() + j * batch_;
    column_state& c = cols[j];
    numeric_column& column = numbers[j];
    if (!has_decimal_[j]) {
      if (column.push_wholes(v, n)) c.any_number = true;
      continue;
    }
    has_decimal_[j] = 0;
    if (column.width() == 8) {
      // A column of doubles already, as one of decimals is after its first: each value written
      // as push_back writes it, the storage grown once.
      const size_t rows = column.size();
      unsigned char* const out = column.grow(n);
      for (size_t i = 0; i < n; ++i) {
        double x = std::numeric_limits<double>::quiet_NaN();
        if (v[i] >= 0) {
          x = v[i];
        } else if (v[i] <= kDecimal) {
          const std::string_view cell = cells_[j * batch_ + i];
          if (c.keeping && v[i] == kDecimal && !spelled_as_written(cell)) keep_cell(c, rows + i, cell);
          x = decimals_[j * batch_ + i];
        }
        c.any_number = c.any_number || v[i] != -1;
        std::memcpy(out + 8 * i, &x, 8);
      }
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (v[i] == -1) {
        column.push_missing();
        continue;
      }
      c.any_number = true;
      if (v[i] >= 0) {
        column.push_whole(v[i]);
        continue;
      }
      const std::string_view cell = cells_[j * batch_ + i];
      if (c.keeping && v[i] == kDecimal && !spelled_as_written(cell))
        keep_cell(c, column.size(), cell);
      column.push_back(decimals_[j * batch_ + i]);
    }
  }
}

}  // namespace zoq::host
