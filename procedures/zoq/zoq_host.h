/*
 * Brings the common frame's output and allocation helpers into zoq_proc under short names, and
 * adds value builders.
 */
#pragma once
// Short names over the common frame for the latent transition procedure.
#include <cstdint>

#include "procedures/common/frame.h"

namespace zoq::zoq_proc {

using proc::allocate;
using proc::end_line;
using proc::end_step;
using proc::host;
using proc::log;
using proc::print;
using proc::print_line;
using proc::set_title;
using proc::stop;
using proc::whole_number;

// iv, dv, tv, tz and cv forward to the frame's int, double, sized text, unsized text and char
// value builders.
inline host_value iv(int64_t v) { return proc::int_value(v); }
inline host_value dv(double v) { return proc::double_value(v); }
inline host_value tv(const char* p, int64_t n) { return proc::text_value(p, n); }
inline host_value tz(const char* p) { return proc::text_value(p); }
inline host_value cv(int32_t c) { return proc::char_value(c); }

}  // namespace zoq::zoq_proc
