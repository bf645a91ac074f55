/*
 * Turns integers and fixed-point doubles into right-aligned text fields of a given width, both
 * going through fit() for the padding and for the all-asterisk overflow.
 */
#include "core/errors/message_format.h"

#include <cmath>
#include <cstdio>

namespace zoq {

namespace {

// Pads on the left to exactly width characters; a longer text becomes width asterisks, e.g.
// "12345" in width 4 gives "****", and a width below 1 gives an empty string.
std::string fit(const std::string& text, int width) {
  if (width < 1) return {};
  const auto w = static_cast<size_t>(width);
  if (text.size() > w) return std::string(w, '*');
  return std::string(w - text.size(), ' ') + text;
}

}  // namespace

std::string format_int(int64_t value, int width) {
  return fit(std::to_string(value), width);
}

std::string format_fixed(double value, int width, int decimals) {
  if (std::isnan(value)) return fit("NaN", width);
  if (std::isinf(value)) return fit(value > 0 ? "Infinity" : "-Infinity", width);
  // Large enough for any double in %f form (up to 309 integer digits) plus the decimals.
  char buf[400];
  // Decimals are clamped to 0..60, so the buffer holds any finite value.
  const int d = decimals < 0 ? 0 : (decimals > 60 ? 60 : decimals);
  const int n = std::snprintf(buf, sizeof buf, "%.*f", d, value);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::string(width < 0 ? 0 : width, '*');
  return fit(buf, width);
}

}  // namespace zoq
