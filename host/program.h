#pragma once
// Program files: tokens, statements and procedure steps.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/outcome.h"

namespace zoq::host {

enum class token_kind { name, integer, number, quoted, name_literal, punct };

struct token {
  token_kind kind;
  std::string text;   // names as written; quoted texts without quotes; punctuation itself
  double value = 0;   // integer and number tokens
  int32_t line = 0;
  int32_t column = 0;
};

struct statement {
  std::vector<token> tokens;  // without the closing semicolon
  int32_t line = 0;
  int32_t column = 0;
};

struct step {
  std::string procedure;  // upper case
  statement proc;         // the PROC statement
  std::vector<statement> statements;
  outcome syntax_error;  // a fault met while reading the step, reported when it is parsed
};

// The program in submission order: steps and the faults met outside steps.
using program_item = std::variant<step, outcome>;

std::vector<program_item> parse_program(std::string_view text);

}  // namespace zoq::host
