/*
 * Checks names against a length limit and the name_start and name_char rules. It also compares,
 * changes the case of and trims names byte by byte, classifying each as an unsigned char. Data set
 * names may have up to 32 characters and variable names up to 64, both checked by one test.
 */
#include "host/names.h"

#include <cctype>
#include <cstddef>
#include <cstdint>

namespace zoq::host {
namespace {

constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxDataSetNameLength = 32;

bool plain_name(std::string_view s, size_t max_length) {
  // An empty name, a name that is too long or one that starts with a digit fails: x1 passes and 1x
  // does not.
  if (s.empty() || s.size() > max_length || !name_start(s[0])) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

bool valid_data_set_name(std::string_view name) { return plain_name(name, kMaxDataSetNameLength); }
bool valid_variable_name(std::string_view name) { return plain_name(name, kMaxNameLength); }

bool same_name(std::string_view a, std::string_view b) {
  // Names of different lengths never match, since the comparison is byte for byte.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string trim(std::string_view s) {
  // Only blanks and tabs are trimmed; other white space stays.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace zoq::host
