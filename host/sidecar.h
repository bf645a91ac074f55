#pragma once
// The sidecar NAME.meta.csv that gives a data set's variables their exact types.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/outcome.h"
#include "host/variable.h"

namespace zoq::host {

// Reads the sidecar `p`, open as `fd` and `size` bytes long, into the variables the header of
// the data file `csv` named. It is read a record at a time, as the data set is: a sidecar of any
// size costs no more than its longest row. Faults keep the precedence of a sidecar read whole:
// its text, then its header, then its number of rows, then each row.
outcome load_meta(const std::filesystem::path& p, int fd, int64_t size, const std::string& csv,
                  std::vector<variable_info>& vars);

// A variable's format as the sidecar writes it ("BEST12.", "8.6"; empty for none), and back.
std::string format_text_of(const variable_info& v);
bool parse_format(std::string_view text, variable_info& v);

}  // namespace zoq::host
