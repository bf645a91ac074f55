#pragma once
// The host objects that the service table hands out as opaque pointers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/table.h"
#include "procedures/common/host_api.h"

struct host_option_entry {
  int32_t number = 0;
  std::string keyword;
};

struct host_data_set {
  std::string name;  // upper case, as the log shows it
  bool output = false;
  // The default input of a step when no step has written a data set yet: it has no variables and
  // no observations, and the names a step gives are not looked up in it.
  bool absent = false;
  zoq::host::table contents;  // inputs only
  int64_t cursor = -1;        // current observation, -1 before the first
  std::vector<int32_t> selected;
};

namespace zoq::host {

struct option_value {
  bool given = false;
  double number = 0;
  std::string text;
  std::vector<int32_t> variables;
  std::vector<double> numbers;
  std::string names;  // consecutive 8-byte names
  int32_t list_kind = 0;  // 0 none, 1 variables, 2 numbers, 3 names
  host_data_set* data = nullptr;
  host_option_entry entry;
};

}  // namespace zoq::host

struct host_options {
  uint64_t flags = 0;
  std::map<int32_t, zoq::host::option_value> values;
};

struct host_read_record {
  struct binding {
    int32_t index;  // 0-based variable index
    void* buffer;
    int32_t length;
  };
  host_data_set* data = nullptr;
  int32_t capacity = 0;
  std::vector<binding> bindings;
  bool ended = false;
};

struct host_output {
  struct variable {
    zoq::host::variable_info info;
    void* buffer = nullptr;        // bound buffer, or null for a copied ID variable
    int32_t buffer_length = 0;
    host_data_set* source = nullptr;  // ID variables: value of the input's current observation
    int32_t source_index = 0;
  };
  host_data_set* data = nullptr;
  int32_t declared = 0;
  std::vector<variable> variables;
  bool finished = false;
  bool closed = false;
  bool failed = false;
  int64_t rows = 0;
  zoq::host::table_writer writer;
};
