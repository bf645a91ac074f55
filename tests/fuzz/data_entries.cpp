// Data sets: the CSV reader and the sidecar reader, through the host's loader.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/csv.h"
#include "host/names.h"
#include "host/table.h"
#include "tests/fuzz/entries.h"
#include "tests/fuzz/scratch.h"

namespace zoq::fuzz {
namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken invariant of a data set read: %s\n", what);
  std::abort();
}

// What every data set read must hold, whatever the file: one column per variable, each of the
// variable's type and as long as the observations, and no text longer than its variable.
void check_table(const host::table& t) {
  const size_t nv = t.variables.size();
  require(nv >= 1 && t.numbers.size() == nv && t.texts.size() == nv, "one column per variable");
  require(t.observations >= 0, "observations counted");
  const auto rows = static_cast<size_t>(t.observations);
  for (size_t j = 0; j < nv; ++j) {
    const host::variable_info& v = t.variables[j];
    require(host::valid_variable_name(v.name), "valid names");
    if (v.type == 1) {
      require(v.length == 8 && t.numbers[j].size() == rows && t.texts[j].empty(),
              "numeric column as long as the observations");
      continue;
    }
    require(v.type == 2 && t.texts[j].size() == rows && t.numbers[j].empty(),
            "character column as long as the observations");
    require(v.length >= 1 && v.length <= 32767, "character length in range");
    for (const std::string& text : t.texts[j])
      require(text.size() <= static_cast<size_t>(v.length), "texts within their length");
  }
}

void read_scratch_data_set() {
  host::table t;
  if (host::load_table(scratch_dir(), "d", t)) check_table(t);
}

// What two reads of a data set must agree on: the outcome's text and, when it was read, every
// variable and every value, bit for bit.
void require_same(const host::outcome& a, const host::table& ta, const host::outcome& b,
                  const host::table& tb, const char* what) {
  require(a.text() == b.text(), what);
  if (!a) return;
  require(ta.observations == tb.observations && ta.variables.size() == tb.variables.size(), what);
  for (size_t j = 0; j < ta.variables.size(); ++j) {
    const host::variable_info &va = ta.variables[j], &vb = tb.variables[j];
    require(va.name == vb.name && va.type == vb.type && va.length == vb.length, what);
    const host::numeric_column &na = ta.numbers[j], &nb = tb.numbers[j];
    // An empty column may have no storage at all: memcmp of a null pointer is undefined.
    require(na.size() == nb.size() && na.width() == nb.width() &&
                (na.size() == 0 || std::memcmp(na.data(), nb.data(), na.size() * na.width()) == 0),
            what);
    require(ta.texts[j] == tb.texts[j], what);
  }
}

size_t g_short_read = 1;
ssize_t short_read(int fd, void* buf, size_t n) {
  return ::read(fd, buf, std::min(n, g_short_read));
}

}  // namespace

void csv_reads_entry(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string_view csv(reinterpret_cast<const char*>(data) + 1, size - 1);
  put_file("d.csv", csv);
  drop_file("d.meta.csv");
  host::table whole, pieces, crlf;
  const host::outcome read_whole = host::load_table(scratch_dir(), "d", whole);
  // Reads of 1 to 64 bytes: records and cells cut at every place a block can end; the blocks
  // after the header read ahead on a thread of their own where the first byte is odd.
  g_short_read = 1 + data[0] % 64;
  host::set_data_read(short_read);
  host::set_read_ahead_from(data[0] % 2 != 0 ? 0 : -1);
  const host::outcome read_pieces = host::load_table(scratch_dir(), "d", pieces);
  host::set_read_ahead_from(-1);
  host::set_data_read(nullptr);
  require_same(read_whole, whole, read_pieces, pieces, "short reads read as one whole read");
  // Without quotes or carriage returns, line breaks written as CRLF make the same data set,
  // every record read by the general path.
  if (csv.find_first_of("\"\r") != std::string_view::npos) return;
  std::string text;
  for (const char c : csv) text += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
  put_file("d.csv", text);
  const host::outcome read_crlf = host::load_table(scratch_dir(), "d", crlf);
  require_same(read_whole, whole, read_crlf, crlf, "CRLF line breaks read as LF");
}

void csv_entry(const uint8_t* data, size_t size) {
  put_file("d.csv", {reinterpret_cast<const char*>(data), size});
  drop_file("d.meta.csv");
  read_scratch_data_set();
}

void sidecar_entry(const uint8_t* data, size_t size) {
  bool has_data = false;
  const std::string_view csv = after_nul(data, size, has_data);
  put_file("d.meta.csv", before_nul(data, size));
  put_file("d.csv", has_data ? csv : std::string_view("id,name,score\n1,Ann,2.5\n2,\"B, b\",\n"));
  read_scratch_data_set();
}

}  // namespace zoq::fuzz
