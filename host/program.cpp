/*
 * Turns a program's text into tokens, groups them into statements at each semicolon, and groups
 * the statements into PROC steps that end at RUN, QUIT or the next PROC. The lexer tracks each
 * byte's line and column so that faults can name where they start. tokenize stops at the first
 * lexical fault and keeps the statements completed so far. parse_program then attaches that fault,
 * or a last statement without its semicolon, to the step still open, or adds it as an item of its
 * own. Statements outside any step become faults in their place.
 */
#include "host/program.h"

#include <cctype>
#include <charconv>

#include "host/names.h"

namespace zoq::host {
namespace {

// statement_start holds from a semicolon until the next token, so a '*' opens a comment statement
// only there; elsewhere it is a punctuation token.
struct lexer {
  std::string_view s;
  size_t i = 0;
  int32_t line = 1;
  int32_t column = 1;
  bool statement_start = true;

  // Past the end this gives '\0', which is no digit, so the lookahead loops stop at the end of the
  // text without reading beyond it.
  char peek(size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
  // Needs i < s.size(); a newline moves to column 1 of the next line, and any other byte moves one
  // column.
  void advance() {
    if (s[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    ++i;
  }

  // Skips blanks and comments; fails on a comment that is not closed.
  outcome skip() {
    while (i < s.size()) {
      const char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        advance();
      } else if (c == '/' && peek(1) == '*') {
        // The comment's start is kept so that an unclosed comment is reported where it opens, not
        // at the end of the text.
        const int32_t l = line, col = column;
        advance();
        advance();
        while (i < s.size() && !(s[i] == '*' && peek(1) == '/')) advance();
        if (i >= s.size()) return outcome::at_line(l, col, "comment is not closed");
        advance();
        advance();
      } else if (c == '*' && statement_start) {
        // A comment statement runs to its semicolon.
        const int32_t l = line, col = column;
        while (i < s.size() && s[i] != ';') advance();
        // statement_start stays true after a comment statement, so "* a; * b;" is two comments.
        if (i >= s.size())
          return outcome::at_line(l, col, "comment statement has no closing semicolon");
        advance();
      } else {
        break;
      }
    }
    return {};
  }
};

bool digit(char c) { return c >= '0' && c <= '9'; }
// A byte of a letter outside ASCII (UTF-8 or another encoding).
bool beyond_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Tokenizes into statements; a lexical error ends the scan.
std::vector<statement> tokenize(std::string_view text, outcome& error, bool& unterminated) {
  lexer lx{text};
  std::vector<statement> out;
  statement cur;
  unterminated = false;
  while (true) {
    error = lx.skip();
    // skip's outcome is true on success; a fault ends the scan, and the statement under way is
    // dropped.
    if (!error) return out;
    if (lx.i >= text.size()) break;
    const char c = lx.s[lx.i];
    token t{token_kind::punct, {}, 0, lx.line, lx.column};
    // A statement takes the position of its first token.
    if (cur.tokens.empty()) {
      cur.line = lx.line;
      cur.column = lx.column;
    }
    // A lone ';' still closes a statement, an empty one, which parse_program skips.
    if (c == ';') {
      lx.advance();
      out.push_back(std::move(cur));
      cur = statement{};
      lx.statement_start = true;
      continue;
    }
    lx.statement_start = false;
    // Bytes above 0x7F are taken into the name before it is refused, so the message quotes the
    // whole name, not just its first byte.
    if (name_start(c) || beyond_ascii(c)) {
      bool foreign = false;
      while (lx.i < text.size() && (name_char(lx.s[lx.i]) || beyond_ascii(lx.s[lx.i]))) {
        foreign |= beyond_ascii(lx.s[lx.i]);
        t.text += lx.s[lx.i];
        lx.advance();
      }
      if (foreign) {
        error = outcome::at_line(t.line, t.column,
                                 "the name " + t.text +
                                     " has a letter other than A to Z; names hold only the letters "
                                     "A to Z, digits and _ (rename the variable, in the data set's "
                                     "header row too)");
        return out;
      }
      t.kind = token_kind::name;
    } else if (digit(c) || (c == '.' && digit(lx.peek(1)))) {
      bool real = false;
      while (digit(lx.peek())) { t.text += lx.peek(); lx.advance(); }
      if (lx.peek() == '.') {
        real = true;
        t.text += '.';
        lx.advance();
        while (digit(lx.peek())) { t.text += lx.peek(); lx.advance(); }
      }
      // An exponent is taken only when a digit follows, optionally after one sign: "1e+5" is real,
      // while in "2e" the 'e' is left for the check below.
      if ((lx.peek() == 'e' || lx.peek() == 'E') &&
          (digit(lx.peek(1)) || ((lx.peek(1) == '+' || lx.peek(1) == '-') && digit(lx.peek(2))))) {
        real = true;
        t.text += lx.peek(); lx.advance();
        if (!digit(lx.peek())) { t.text += lx.peek(); lx.advance(); }
        while (digit(lx.peek())) { t.text += lx.peek(); lx.advance(); }
      }
      // A name character right after a number, as in "12abc" or "2e", is a fault rather than two
      // tokens.
      if (name_char(lx.peek())) {
        error = outcome::at_line(t.line, t.column,
                                 "'" + t.text + lx.peek() + "' is neither a number nor a name");
        return out;
      }
      // Integers are parsed as doubles too; text beyond a double's range, such as "1e999", fails
      // here.
      auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), t.value);
      if (ec != std::errc() || ptr != t.text.data() + t.text.size()) {
        error = outcome::at_line(t.line, t.column, "number " + t.text + " is out of range");
        return out;
      }
      t.kind = real ? token_kind::number : token_kind::integer;
    } else if (c == '\'' || c == '"') {
      const char q = c;
      lx.advance();
      while (true) {
        if (lx.i >= text.size()) {
          error = outcome::at_line(t.line, t.column, "quoted text is not closed");
          return out;
        }
        const char d = lx.s[lx.i];
        lx.advance();
        // A doubled quote stands for one quote inside the text: 'it''s' gives it's.
        if (d == q) {
          if (lx.peek() == q) {
            t.text += q;
            lx.advance();
            continue;
          }
          break;
        }
        t.text += d;
      }
      t.kind = token_kind::quoted;
      // A quoted text followed by n or N, with no name character after it, is a name literal: 'my
      // var'n.
      if ((lx.peek() == 'n' || lx.peek() == 'N') && !name_char(lx.peek(1))) {
        lx.advance();
        t.kind = token_kind::name_literal;
      }
    } else {
      t.text = std::string(1, c);
      lx.advance();
    }
    cur.tokens.push_back(std::move(t));
  }
  // Text that ends without a semicolon leaves its last statement here, marked unterminated.
  if (!cur.tokens.empty()) {
    unterminated = true;
    out.push_back(std::move(cur));
  }
  return out;
}

bool is_word(const statement& s, std::string_view w) {
  return !s.tokens.empty() && s.tokens[0].kind == token_kind::name && same_name(s.tokens[0].text, w);
}

}  // namespace

std::vector<program_item> parse_program(std::string_view text) {
  outcome lex_error;
  bool unterminated = false;
  // A byte-order mark that an editor put before the first statement is no part of it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<statement> statements = tokenize(text, lex_error, unterminated);
  std::vector<program_item> items;
  step* open = nullptr;
  // The unterminated last statement is kept out of the steps and reported as a fault below.
  const size_t complete = statements.size() - (unterminated ? 1 : 0);
  for (size_t k = 0; k < complete; ++k) {
    statement& s = statements[k];
    if (s.tokens.empty()) continue;  // a lone semicolon
    if (is_word(s, "PROC")) {
      step st;
      // A PROC without a name closes any open step, so the statements after it become faults until
      // the next PROC.
      if (s.tokens.size() < 2 || s.tokens[1].kind != token_kind::name) {
        items.push_back(outcome::at_line(s.line, s.column, "PROC must be followed by a procedure name"));
        open = nullptr;
        continue;
      }
      st.procedure = upper(s.tokens[1].text);
      st.proc = std::move(s);
      items.push_back(std::move(st));
      open = &std::get<step>(items.back());
    } else if ((is_word(s, "RUN") || is_word(s, "QUIT")) && s.tokens.size() == 1) {
      open = nullptr;
    } else if (open != nullptr) {
      // While a step is open it is always the last item, as nothing is pushed after it until it
      // closes.
      open = &std::get<step>(items.back());
      open->statements.push_back(std::move(s));
    } else {
      items.push_back(outcome::at_line(
          s.line, s.column, "statement " + upper(s.tokens[0].text) + " is not inside a PROC step"));
    }
  }
  outcome tail_error;
  if (unterminated) {
    const statement& s = statements.back();
    tail_error = outcome::at_line(s.line, s.column, "statement has no closing semicolon");
  }
  // A lexical fault returns before unterminated is set, so at most one of the two faults is ever
  // present.
  if (!lex_error) tail_error = lex_error;
  if (!tail_error) {
    // The fault goes to the open step, which reports it when it is parsed; with no step open it
    // becomes an item of its own.
    if (open != nullptr)
      open->syntax_error = tail_error;
    else
      items.push_back(tail_error);
  }
  return items;
}

}  // namespace zoq::host
