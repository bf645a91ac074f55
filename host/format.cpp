/*
 * Renders printf-like formats with typed host values into a line of text. format_append walks the
 * format, copying literal text and parsing each directive's flags, width, precision and length
 * letters into a field_format. It handles the host's own directives itself: %Nz message prefixes,
 * %h and %Nt columns. Every other directive takes the next value in order and goes to render,
 * which chooses the integer, floating, text or character rendering by conversion and value kind. A
 * missing or mismatched value shows as "?".
 */
#include "host/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zoq::host {
namespace {

constexpr int kMaxField = 512;  // width and precision beyond this are clamped

// Width and precision stay -1 when absent; flags hold the characters as written.
struct field_format {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Pads with spaces up to the width, after the body when '-' is set; a wider body is not cut. Width
// 5 with "ab" gives "   ab".
void pad_field(std::string& out, const std::string& body, const field_format& s) {
  const bool left = s.flags.find('-') != std::string::npos;
  const int pad = s.width > static_cast<int>(body.size()) ? s.width - static_cast<int>(body.size()) : 0;
  if (!left) out.append(pad, ' ');
  out += body;
  if (left) out.append(pad, ' ');
}

// The conversion string is built here from checked components only, so snprintf never sees text that
// came from outside.
std::string c_conversion(const field_format& s, const char* length_modifier) {
  std::string f(1, '%');
  f += s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) {
    f += '.';
    f += std::to_string(s.precision);
  }
  f += length_modifier;
  f += s.conversion;
  return f;
}

std::string render_int(const field_format& s, long long v) {
  char buf[kMaxField * 2 + 64];
  std::snprintf(buf, sizeof buf, c_conversion(s, "ll").c_str(), v);
  return buf;
}

std::string render_double(const field_format& s, double v) {
  // NaN is shown as "." padded with spaces to the field's width.
  if (std::isnan(v)) {
    std::string out;
    field_format plain = s;
    plain.flags.erase(std::remove(plain.flags.begin(), plain.flags.end(), '0'), plain.flags.end());
    pad_field(out, ".", plain);
    return out;
  }
  // Larger than the integer buffer: a huge double printed with %f has over 300 digits before its
  // point.
  char buf[kMaxField * 2 + 400];
  std::snprintf(buf, sizeof buf, c_conversion(s, "").c_str(), v);
  return buf;
}

std::string render_text(const field_format& s, const host_value& v) {
  std::string body;
  if (v.kind == HOST_VALUE_TEXT) {
    // A null pointer gives empty text, and a negative length means the text ends at a NUL;
    // otherwise exactly `length` bytes are taken, with NULs inside turned into spaces.
    if (v.u.text.ptr == nullptr) {
      body = "";
    } else if (v.u.text.length < 0) {
      body = v.u.text.ptr;
    } else {
      body.assign(v.u.text.ptr, static_cast<size_t>(v.u.text.length));
    }
    for (char& c : body)
      if (c == '\0') c = ' ';
  } else if (v.kind == HOST_VALUE_INT || v.kind == HOST_VALUE_CHAR) {
    body = std::to_string(v.u.i);
  } else if (v.kind == HOST_VALUE_DOUBLE) {
    field_format g;
    g.conversion = 'g';
    body = render_double(g, v.u.d);
  } else {
    body = "?";
  }
  // Precision cuts text: "%.3s" of "abcdef" gives "abc".
  if (s.precision >= 0 && static_cast<int>(body.size()) > s.precision) body.resize(s.precision);
  std::string out;
  pad_field(out, body, s);
  return out;
}

std::string render(const field_format& s, const host_value* v) {
  if (v == nullptr) return "?";
  switch (s.conversion) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
      field_format is = s;
      if (is.conversion == 'u') is.conversion = 'd';  // values are signed 64-bit
      if (v->kind == HOST_VALUE_INT || v->kind == HOST_VALUE_CHAR) return render_int(is, v->u.i);
      // A double is rendered as an integer only when it is finite and within long long range,
      // truncated toward zero: 3.7 with %d gives "3".
      if (v->kind == HOST_VALUE_DOUBLE && std::isfinite(v->u.d) && std::fabs(v->u.d) < 9.2e18)
        return render_int(is, static_cast<long long>(v->u.d));
      return "?";
    }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
      if (v->kind == HOST_VALUE_DOUBLE) return render_double(s, v->u.d);
      if (v->kind == HOST_VALUE_INT) return render_double(s, static_cast<double>(v->u.i));
      return "?";
    }
    case 's':
      return render_text(s, *v);
    case 'c': {
      if (v->kind != HOST_VALUE_INT && v->kind != HOST_VALUE_CHAR) return "?";
      // Only the low byte is printed, and byte 0 is shown as a space.
      const unsigned char c = static_cast<unsigned char>(v->u.i & 0xFF);
      std::string out;
      pad_field(out, std::string(1, c == 0 ? ' ' : static_cast<char>(c)), s);
      return out;
    }
    default:
      return "?";
  }
}

// Reads every digit but stops adding past 100000 so that n cannot overflow, then clamps the
// result: "%99999d" gives width 512.
int read_number(const char*& p) {
  long n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n < 100000) n = n * 10 + (*p - '0');
    ++p;
  }
  return static_cast<int>(n > kMaxField ? kMaxField : n);
}

}  // namespace

void format_append(std::string& line, const char* format, const host_value* values,
                   int32_t count) {
  if (format == nullptr) return;
  int32_t next = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      line += *p++;
      continue;
    }
    // Kept so that a directive cut short by the end of the format is copied as written.
    const char* start = p++;
    if (*p == '%') {
      line += '%';
      ++p;
      continue;
    }
    field_format s;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') s.flags += *p++;
    if (*p >= '0' && *p <= '9') s.width = read_number(p);
    if (*p == '.') {
      ++p;
      s.precision = read_number(p);
    }
    // Length letters are skipped because each value carries its own kind; integers always get
    // "ll".
    while (*p == 'l' || *p == 'h' || *p == 'L' || *p == 'q' || *p == 'j') {
      // 'h' alone after a width is the no-class directive, not a length modifier.
      if (*p == 'h' && s.width >= 0 && s.precision < 0 && s.flags.empty()) break;
      ++p;
    }
    const char conv = *p;
    if (conv == '\0') {
      line.append(start);  // a lone trailing '%' stays as written
      break;
    }
    ++p;
    // %Nz writes a message prefix for width 1, 2 or 3 and nothing for any other width; it takes no
    // value.
    if (conv == 'z') {
      switch (s.width) {
        case 1: line += "ERROR: "; break;
        case 2: line += "WARNING: "; break;
        case 3: line += "NOTE: "; break;
        default: break;
      }
      continue;
    }
    if (conv == 'h') continue;
    if (conv == 't') {
      // Pads with spaces so the next text starts at 1-based column N: "%10t" on a 4-character line
      // adds 5 spaces. A line already longer is left as it is.
      const size_t column = s.width > 0 ? static_cast<size_t>(s.width) - 1 : 0;
      if (line.size() < column) line.append(column - line.size(), ' ');
      continue;
    }
    s.conversion = conv;
    // next advances even past the last value, so each further directive shows "?" and takes no
    // value meant for another.
    const host_value* v = (values != nullptr && next < count) ? &values[next] : nullptr;
    ++next;
    line += render(s, v);
  }
}

std::string format_text(const char* format, const host_value* values, int32_t count) {
  std::string out;
  format_append(out, format, values, count);
  return out;
}

}  // namespace zoq::host
