#pragma once
// The values a format's directives take, as the host's message and print services read them.
#include <cstdint>

#include "procedures/common/host_api.h"

namespace zoq::proc {

inline host_value int_value(int64_t v) {
  host_value x{};
  x.kind = HOST_VALUE_INT;
  x.u.i = v;
  return x;
}

inline host_value double_value(double v) {
  host_value x{};
  x.kind = HOST_VALUE_DOUBLE;
  x.u.d = v;
  return x;
}

// A fixed-length text of n bytes (no terminator needed); n = -1: NUL-terminated.
inline host_value text_value(const char* text, int64_t n) {
  host_value x{};
  x.kind = HOST_VALUE_TEXT;
  x.u.text.ptr = text;
  x.u.text.length = n;
  return x;
}

// A NUL-terminated text.
inline host_value text_value(const char* text) { return text_value(text, -1); }

// One character, given by its code.
inline host_value char_value(int64_t code) {
  host_value x{};
  x.kind = HOST_VALUE_CHAR;
  x.u.i = code;
  return x;
}

}  // namespace zoq::proc
