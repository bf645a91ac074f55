// Data sets: the CSV reader and the sidecar reader, through the host's loader.
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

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
