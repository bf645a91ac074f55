#pragma once
// The state of the running step, what ends it, and the log its lines go to.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/objects.h"
#include "host/program.h"

namespace zoq::host {

// Ends the step; thrown by host_exit and caught around the module's main routine. It derives
// from nothing so that a module's handlers for std::exception never take it.
struct step_exit {
  int32_t code;
};

constexpr int32_t kReturnError = 3000;
constexpr uint16_t kParseFailed = 999;

// What the step holds of the host until it ends.
struct step_state {
  const step* current = nullptr;
  std::vector<std::unique_ptr<host_options>> options;
  std::vector<std::unique_ptr<host_data_set>> data_sets;
  std::vector<std::unique_ptr<host_read_record>> records;
  std::vector<std::unique_ptr<host_output>> outputs;
  std::unordered_set<void*> blocks;
  bool failed = false;  // a fault of the host's own during the step
};

// Whole, in one write of the line-buffered log: a run that a signal ends, or a user who watches a
// long step, sees every line logged so far and no half of one.
inline void log_line(std::FILE* log, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), log);
}

// The pieces as one line of the log, as log_line writes it, built without asking for storage (a
// line longer than the buffer is cut): what a step that ran out of memory still has to say.
inline void log_line_in_place(std::FILE* log, std::initializer_list<std::string_view> pieces) {
  char line[512];
  size_t n = 0;
  for (std::string_view p : pieces) {
    const size_t k = std::min(p.size(), sizeof line - 1 - n);
    std::memcpy(line + n, p.data(), k);
    n += k;
  }
  line[n++] = '\n';
  std::fwrite(line, 1, n, log);
}

}  // namespace zoq::host
