#pragma once
// Data sets of the data directory as typed columns: NAME.csv with an optional NAME.meta.csv
// sidecar that gives the variables their exact types.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/column.h"
#include "host/data_directory.h"
#include "host/directory_notes.h"
#include "host/outcome.h"
#include "host/variable.h"

namespace zoq::host {

// Column-wise contents of a data set; character columns hold their values untrimmed of nothing.
struct table {
  std::vector<variable_info> variables;
  std::vector<numeric_column> numbers;           // per variable; empty for character variables
  std::vector<std::vector<std::string>> texts;   // per variable; empty for numeric variables
  int64_t observations = 0;
};

// Reads NAME.csv of the data directory (and the sidecar when present) straight into typed columns. Numeric cells
// must be numbers or missing (empty or "."); infinities, NaN texts and magnitudes beyond the
// largest double are refused with the file, row, variable and text; magnitudes below the
// smallest double read as the nearest double (0 or a subnormal).
// A file that changes while it is read is refused: "data set NAME changed while it was read".
// What opening the data set found in the directory goes to `notes` (null: not wanted).
outcome load_table(const data_directory& dir, std::string_view name, table& out,
                   directory_notes* notes = nullptr);

// Test hook: called before each pass over a data set's rows with the pass's number (1: the
// header and rows, after the file's status was taken; 2: the texts of columns that turned out to
// be character after numbers, when what they kept of their cells could not rebuild them), so that
// a test can change the file between passes.
using read_pass_hook = void (*)(int pass);
void set_read_pass_hook(read_pass_hook f);  // null: none
// Test hook: false keeps nothing of the cells of columns read as numbers, so that every column
// that turns out to be character is read in a second pass, as one whose kept cells passed their
// budget is. True (the default) keeps them.
void set_keep_cells(bool keep);

}  // namespace zoq::host
