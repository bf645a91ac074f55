#pragma once
// Parses the statements of one step against a module's grammar into an option context.
#include <string>

#include "host/objects.h"
#include "host/outcome.h"
#include "host/program.h"

namespace zoq::host {

// Where data sets named on the PROC statement come from.
class data_set_provider {
 public:
  virtual ~data_set_provider() = default;
  // Null, and `error` says why, when there is none to be had.
  virtual host_data_set* input(const std::string& name, outcome& error) = 0;
  virtual host_data_set* default_input(outcome& error) = 0;
  virtual host_data_set* output(const std::string& name, outcome& error) = 0;
};

outcome check_grammar(const host_grammar& grammar);
// Faults of the statements name their line and column.
outcome parse_step(const host_grammar& grammar, const step& st, data_set_provider& provider,
                   host_options& out);

}  // namespace zoq::host
