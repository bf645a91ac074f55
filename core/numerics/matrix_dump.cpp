#include "core/numerics/matrix_dump.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/errors/report.h"

namespace zoq::matrix_methods {

namespace {

constexpr int64_t kMaxDumpColumns = 9999;

// Appends x in a field of `width` characters with `decimals` places, right-aligned. Exact
// halves round away from zero; a value that rounds to zero shows no sign.
void put_real(std::string& out, double x, int width, int decimals) {
  char buf[400];
  int len = 0;
  if (std::isnan(x)) {
    len = std::snprintf(buf, sizeof buf, "%*s", width, "NaN");
  } else if (std::isinf(x)) {
    len = std::snprintf(buf, sizeof buf, "%*s", width, x > 0 ? "Inf" : "-Inf");
  } else {
    // x is a tie at `decimals` places exactly when x * 2^(decimals+1) is an odd integer; one
    // step away from zero then makes printf round the half outwards.
    const double scaled = std::ldexp(x, decimals + 1);
    if (std::fabs(scaled) < 0x1p53 && scaled == std::trunc(scaled) && std::fmod(scaled, 2.0) != 0)
      x = std::nextafter(x, x > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    len = std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, x);
    if (len > 0 && len < static_cast<int>(sizeof buf)) {
      bool zero = true;
      for (int i = 0; i < len && zero; ++i) zero = buf[i] == ' ' || buf[i] == '-' || buf[i] == '0' || buf[i] == '.';
      // The sign sits just left of the digits, so a blank in its place keeps the alignment.
      if (zero)
        for (int i = 0; i < len; ++i)
          if (buf[i] == '-') buf[i] = ' ';
    }
  }
  if (len > width || len < 0 || len >= static_cast<int>(sizeof buf)) out.append(static_cast<size_t>(width), '*');
  else out.append(buf, static_cast<size_t>(len));
}

void put_field(std::string& out, double x) { put_real(out, x, 8, 2); }
void put_field(std::string& out, int32_t x) {
  char buf[16];
  const int len = std::snprintf(buf, sizeof buf, "%8d", x);
  if (len > 8) out.append(8, '*');
  else out.append(buf, static_cast<size_t>(len));
}

std::string strip_name(std::string_view name) {
  const size_t end = name.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view{} : name.substr(0, end + 1));
}

// One open file; every failure of open, write or close turns into false, never an exit.
class dump_file {
 public:
  dump_file(std::string_view name, const char* mode) {
    const std::string path = strip_name(name);
    if (!path.empty()) f_ = std::fopen(path.c_str(), mode);
  }
  dump_file(const dump_file&) = delete;
  dump_file& operator=(const dump_file&) = delete;
  ~dump_file() {
    if (f_ != nullptr) std::fclose(f_);
  }
  bool open() const { return f_ != nullptr; }
  void line(std::string& text) {
    text.push_back('\n');
    if (ok_ && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) ok_ = false;
    text.clear();
  }
  // True when everything reached the file.
  bool close() {
    if (f_ == nullptr) return false;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok_ && closed;
  }

 private:
  std::FILE* f_ = nullptr;
  bool ok_ = true;
};

// Rows of an array of rank 2 to 5 given as extents and strides: slice after slice, trailing
// indices in storage order, rows in order within a slice.
template <class T, int R>
int32_t dump_rows(const T* base, const std::array<int64_t, R>& n_in, const std::array<int64_t, R>& s,
                  std::string_view file_name) {
  std::array<int64_t, R> n{};
  for (int k = 0; k < R; ++k) n[k] = n_in[k] < 0 ? 0 : n_in[k];
  const int64_t c = n[1];
  if (c < 1 || c > kMaxDumpColumns) return -1;
  dump_file file(file_name, "w");
  if (!file.open()) return -1;
  int64_t slices = 1;
  for (int k = 2; k < R; ++k) slices *= n[k];
  std::string text;
  text.reserve(static_cast<size_t>(c) * 8 + 1);
  for (int64_t slice = 0; slice < slices; ++slice) {
    int64_t offset = 0, rest = slice;
    for (int k = 2; k < R; ++k) {
      offset += (rest % n[k]) * s[k];
      rest /= n[k];
    }
    for (int64_t i = 0; i < n[0]; ++i) {
      for (int64_t j = 0; j < c; ++j) put_field(text, base[offset + i * s[0] + j * s[1]]);
      file.line(text);
    }
  }
  return file.close() ? 0 : -1;
}

template <class T>
int32_t dump_matrix(matrix_view<const T> a, std::string_view file_name) {
  return dump_rows<T, 2>(a.base, {a.n1, a.n2}, {a.s1, a.s2}, file_name);
}

template <class T, int R>
int32_t dump_array(array_view<const T, R> a, std::string_view file_name) {
  return dump_rows<T, R>(a.base, a.n, a.s, file_name);
}

// One element to a line; an empty vector still writes one empty line.
template <class T, class Field>
int32_t dump_vector(vector_view<const T> a, std::string_view file_name, const char* mode, Field field) {
  dump_file file(file_name, mode);
  if (!file.open()) return -1;
  std::string text;
  for (int64_t i = 1; i <= a.size(); ++i) {
    field(text, a(i));
    file.line(text);
  }
  if (a.size() == 0) file.line(text);
  return file.close() ? 0 : -1;
}

}  // namespace

int32_t pretty_print_real(matrix_view<const double> a, error_type& err) {
  if (a.cols() > 15 || a.rows() > 1000) {
    return report_error(err, location("pretty_print_real", "matrix_methods"), {"Matrix too big"});
  }
  std::string text = "  \n";
  for (int64_t i = 1; i <= a.rows(); ++i) {
    for (int64_t j = 1; j <= a.cols(); ++j) {
      put_field(text, a(i, j));
      if (j == 10 && a.cols() > 10) text.push_back('\n');
    }
    text.push_back('\n');
  }
  text += "  \n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int32_t dump_real_vector(vector_view<const double> a, std::string_view file_name, error_type&) {
  return dump_vector(a, file_name, "w", [](std::string& t, double x) { put_real(t, x, 20, 8); });
}

int32_t append_integer_vector_dump(vector_view<const int32_t> a, std::string_view file_name, error_type&) {
  return dump_vector(a, file_name, "a", [](std::string& t, int32_t x) { put_field(t, x); });
}

int32_t dump_real_matrix(matrix_view<const double> a, std::string_view file_name, error_type&) {
  return dump_matrix(a, file_name);
}
int32_t dump_integer_matrix(matrix_view<const int32_t> a, std::string_view file_name, error_type&) {
  return dump_matrix(a, file_name);
}
int32_t dump_real_array3(array_view<const double, 3> a, std::string_view file_name, error_type&) {
  return dump_array(a, file_name);
}
int32_t dump_real_array4(array_view<const double, 4> a, std::string_view file_name, error_type&) {
  return dump_array(a, file_name);
}
int32_t dump_integer_array4(array_view<const int32_t, 4> a, std::string_view file_name, error_type&) {
  return dump_array(a, file_name);
}
int32_t dump_integer_array5(array_view<const int32_t, 5> a, std::string_view file_name, error_type&) {
  return dump_array(a, file_name);
}
int32_t dump_real_array5(array_view<const double, 5> a, std::string_view file_name, error_type&) {
  return dump_array(a, file_name);
}

}  // namespace zoq::matrix_methods
