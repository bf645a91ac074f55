#pragma once
// What the host knows of one variable of a data set: the data file gives its name and cells, the
// sidecar its exact type, length, label and format. A type of its own, so that the sidecar's
// reader and writer need nothing of the data file's reader, which calls them.
#include <cstdint>
#include <string>

namespace zoq::host {

struct variable_info {
  std::string name;
  int32_t type = 1;  // 1 numeric, 2 character
  int32_t length = 8;
  std::string label;
  std::string format_name;  // upper case, empty for the plain w.d format
  int32_t format_width = 0;
  int32_t format_decimals = 0;
  // A column read as character without a sidecar although some of its cells are numbers: where
  // its first text that is no number stands (the observation, from 1; 0 when none), so that a statement
  // needing a number can say which cell made the column character.
  int64_t text_observation = 0;
  std::string text_found;
};

}  // namespace zoq::host
