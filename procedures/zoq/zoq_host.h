#pragma once
// Short names over the common frame for the latent transition procedure.
#include <cstdint>
#include <initializer_list>

#include "procedures/common/frame.h"

namespace zoq::zoq_proc {

using proc::allocate;
using proc::end_step;
using proc::host;
using proc::log;
using proc::stop;
using proc::whole_number;

inline host_value iv(int64_t v) { return proc::int_value(v); }
inline host_value dv(double v) { return proc::double_value(v); }
inline host_value tv(const char* p, int64_t n) { return proc::text_value(p, n); }
inline host_value tz(const char* p) { return proc::text_value(p); }
inline host_value cv(int32_t c) {
  host_value x{};
  x.kind = HOST_VALUE_CHAR;
  x.u.i = c;
  return x;
}

// Appends to the current listing line.
inline void print(const char* format, std::initializer_list<host_value> values = {}) {
  host().host_print_text(format, values.size() ? values.begin() : nullptr,
                         static_cast<int32_t>(values.size()));
}

}  // namespace zoq::zoq_proc
