#pragma once
// Parses the statements of one step against a module's grammar into an option context.
#include <string>

#include "host/objects.h"
#include "host/program.h"

namespace zoq::host {

// Where data sets named on the PROC statement come from.
class data_set_provider {
 public:
  virtual ~data_set_provider() = default;
  virtual host_data_set* input(const std::string& name, std::string& error) = 0;
  virtual host_data_set* default_input(std::string& error) = 0;
  virtual host_data_set* output(const std::string& name, std::string& error) = 0;
};

// Empty on success, else the error with its line and column.
std::string check_grammar(const host_grammar& grammar);
std::string parse_step(const host_grammar& grammar, const step& st, data_set_provider& provider,
                       host_options& out);

}  // namespace zoq::host
