#pragma once
// Names of data sets and variables: which are valid, and how they compare (ASCII, any case).
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zoq::host {

// A data set name is one plain name; anything that could name another place is refused.
bool valid_data_set_name(std::string_view name);
bool valid_variable_name(std::string_view name);
// Letters of A to Z in either case and _ start a name; digits may follow.
inline bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
inline bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Case-insensitive ASCII comparison.
bool same_name(std::string_view a, std::string_view b);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// A cell of a header or sidecar without the blanks and tabs around it.
std::string trim(std::string_view s);

// Names seen so far, compared as same_name does; a data set can have tens of thousands of
// variables, so looking each one up against all before it would be quadratic.
class name_set {
 public:
  // False when the name, in any case, is already in the set.
  bool insert(std::string_view name) { return seen_.insert(upper(name)).second; }

 private:
  std::unordered_set<std::string> seen_;
};

}  // namespace zoq::host
