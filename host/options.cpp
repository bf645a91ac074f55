/*
 * Turns the tokens of one procedure step into host_options, checked against the grammar a module
 * supplies. parse_step returns any syntax error the step carries, validates the grammar and the
 * procedure's name, then runs one statement_parser over the PROC statement and then each later
 * statement, stopping at the first fault. The PROC statement sets flag bits and resolves data sets
 * through the provider; the default input it finds becomes the table that later variable names are
 * looked up in. Every other statement is matched to its longest rule, and its value is read by
 * that rule's form into values keyed by the rule's number.
 */
#include "host/options.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "host/csv.h"
#include "host/names.h"

namespace zoq::host {
namespace {

// A range may yield at most this many entries: X0-X999999 passes with 1000000 names, while
// X0-X1000000 is refused. Number ranges are held to the same count.
constexpr int64_t kMaxExpansion = 1000000;  // longest list a range may produce

// Every fault of the parse points at the line and column of the token that caused it.
outcome fault(const token& t, std::string message) {
  return outcome::at_line(t.line, t.column, std::move(message));
}

// The words of a grammar's statement, split at white space. Every statement of a step is matched
// against every rule's words: a string stream here cost more than the rest of the parse.
std::vector<std::string> split_words(const char* words) {
  std::vector<std::string> out;
  // A rule with null words yields no words, so option_statement never matches it and check_grammar
  // refuses it.
  if (words == nullptr) return out;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (const char* c = words; *c != '\0';) {
    if (space(*c)) {
      ++c;
      continue;
    }
    const char* const start = c;
    while (*c != '\0' && !space(*c)) ++c;
    out.emplace_back(start, c);
  }
  return out;
}

// Names match a word in any case and punctuation matches it exactly; quoted text and numbers never
// match, so a quoted 'TO' is not taken as a keyword.
bool token_is(const token& t, std::string_view word) {
  if (t.kind == token_kind::name) return same_name(t.text, word);
  return t.kind == token_kind::punct && t.text == word;
}

// Messages show a token as it was written, with the quotes of quoted text and the trailing n of a
// name literal.
std::string shown(const token& t) {
  switch (t.kind) {
    case token_kind::quoted: return "'" + t.text + "'";
    case token_kind::name_literal: return "'" + t.text + "'n";
    default: return t.text;
  }
}

// Cursor over the tokens of one statement.
struct cursor {
  const statement& s;
  // The index of the next token to read.
  size_t i;
  // The statement's last token, used because no token exists past the end.
  const token* end_token;  // where "end of statement" errors point

  bool done() const { return i >= s.tokens.size(); }
  const token* peek(size_t k = 0) const {
    return i + k < s.tokens.size() ? &s.tokens[i + k] : nullptr;
  }
  // The next token into `t`.
  outcome take(const char* what, const token*& t) {
    // Reading past the last token is never attempted; the fault names what was expected there.
    if (done())
      return fault(*end_token, std::string("expected ") + what + " before the end of the statement");
    t = &s.tokens[i++];
    return {};
  }
  // Consumes the token only when it matches, so a failed accept leaves the cursor in place for the
  // next alternative.
  bool accept(std::string_view word) {
    if (!done() && token_is(s.tokens[i], word)) {
      ++i;
      return true;
    }
    return false;
  }
};

outcome check_range(const host_statement_rule& rule, const token& t, double v) {
  // Without a range, every value passes; both bounds are inclusive, so with low 0 and high 1 the
  // values 0 and 1 are accepted and 1.5 is not.
  if (!rule.has_range || (v >= rule.low && v <= rule.high)) return {};
  // As the data messages show values: the shortest text that reads back as the number.
  return fault(t, "value " + number_text(v) + " is out of the range " + number_text(rule.low) +
                      " to " + number_text(rule.high));
}

outcome signed_number(cursor& c, bool integer_only, const char* what, double& value) {
  const token* t = nullptr;
  if (outcome taken = c.take(what, t); !taken) return taken;
  // A minus sign is a separate token. "- 5" reads as -5, but "- - 5" fails because the second
  // minus is no number.
  double sign = 1;
  if (t->kind == token_kind::punct && t->text == "-") {
    sign = -1;
    if (outcome taken = c.take(what, t); !taken) return taken;
  }
  // An integer token serves both forms. A number token is refused where only an integer may stand.
  if (t->kind == token_kind::integer || (t->kind == token_kind::number && !integer_only)) {
    value = sign * t->value;
    return {};
  }
  return fault(*t, std::string("expected ") + what + ", found " + shown(*t));
}

// Splits NAME123 into NAME and 123; false without trailing digits.
bool numbered(const std::string& name, std::string& prefix, int64_t& number, size_t& digits) {
  // Walks back over trailing digits. "X01" gives prefix X, number 1 and 2 digits; "12" has no
  // prefix and "X" has no digits, so both fail. More than 9 digits are refused, which keeps stoll
  // in range.
  size_t k = name.size();
  while (k > 0 && std::isdigit(static_cast<unsigned char>(name[k - 1]))) --k;
  if (k == name.size() || k == 0 || name.size() - k > 9) return false;
  prefix = name.substr(0, k);
  digits = name.size() - k;
  number = std::stoll(name.substr(k));
  return true;
}

outcome name_range(const token& a, const token& b, std::vector<std::string>& out) {
  std::string pa, pb;
  int64_t na = 0, nb = 0;
  size_t da = 0, db = 0;
  // Prefixes compare in any case, so x1-X3 is a range of x1, x2 and x3, named with the first
  // name's prefix.
  if (!numbered(a.text, pa, na, da) || !numbered(b.text, pb, nb, db) || !same_name(pa, pb))
    return fault(a, "the range " + a.text + "-" + b.text +
                        " needs two names with the same prefix and a number");
  // X3-X1 is refused rather than reversed.
  if (nb < na) return fault(b, "the range " + a.text + "-" + b.text + " runs backwards");
  if (nb - na >= kMaxExpansion) return fault(b, "the range " + a.text + "-" + b.text + " is too long");
  for (int64_t k = na; k <= nb; ++k) {
    std::string digits = std::to_string(k);
    // Keep the leading zeros of the first name (x01-x10).
    if (da > digits.size() && da == db) digits = std::string(da - digits.size(), '0') + digits;
    out.push_back(pa + digits);
  }
  return {};
}

// Holds the grammar, the provider, the options being filled and the input found so far.
// proc_statement must run before option_statement, because variable names are looked up in the
// input that proc_statement sets.
class statement_parser {
 public:
  statement_parser(const host_grammar& g, data_set_provider& p, host_options& o)
      : grammar_(g), provider_(p), options_(o) {}

  outcome proc_statement(const step& st) {
    const statement& s = st.proc;
    // Reading starts past the statement's first two tokens. The end token is the last token, so
    // the statement must have tokens.
    cursor c{s, 2, &s.tokens.back()};
    std::vector<std::pair<std::string, std::string>> outputs;  // option keyword, data set name
    while (!c.done()) {
      const token* kw = nullptr;
      if (outcome taken = c.take("an option", kw); !taken) return taken;
      if (kw->kind != token_kind::name) return fault(*kw, "expected an option, found " + shown(*kw));
      const host_proc_option* opt = nullptr;
      // The loop does not stop at a match, so when two options share a keyword, the later entry is
      // the one used.
      for (int32_t k = 0; k < grammar_.proc_option_count; ++k)
        if (same_name(kw->text, grammar_.proc_options[k].keyword)) opt = &grammar_.proc_options[k];
      if (opt == nullptr) return unknown_option(*kw);
      // A flag sets its bit. check_grammar keeps flag numbers from 1 to 63, so the shift stays
      // within 64 bits.
      if (opt->kind == HOST_PROC_FLAG) {
        options_.flags |= uint64_t{1} << opt->number;
        continue;
      }
      if (!c.accept("="))
        return fault(c.done() ? *c.end_token : *c.peek(), "expected = after " + upper(kw->text));
      if (outcome named = data_set_option(c, *kw, *opt, outputs); !named) return named;
    }
    // Runs only after every option is read, so an explicit input always takes precedence over the
    // default.
    return default_input(s);
  }

  // Picks the rule with the most leading words that match. With rules BETA and BETA PRIOR, the
  // statement BETA PRIOR 1 takes BETA PRIOR. Among rules of equal length, the first in grammar
  // order wins, because a match must be strictly longer to replace the one held.
  outcome option_statement(const statement& s) {
    const host_statement_rule* rule = nullptr;
    size_t matched = 0;
    for (int32_t k = 0; k < grammar_.statement_count; ++k) {
      const auto words = split_words(grammar_.statements[k].words);
      // Rules with more words than the statement has tokens are skipped, so the match never reads
      // past the last token.
      if (words.empty() || words.size() > s.tokens.size() || words.size() <= matched) continue;
      bool ok = true;
      for (size_t w = 0; w < words.size() && ok; ++w) ok = token_is(s.tokens[w], words[w]);
      if (ok) {
        rule = &grammar_.statements[k];
        matched = words.size();
      }
    }
    // With no matching rule, the first token is reported; unknown_statement tells a misplaced PROC
    // option apart.
    if (rule == nullptr) return unknown_statement(s.tokens[0]);
    cursor c{s, matched, &s.tokens.back()};
    const std::string keyword = upper(s.tokens[0].text);
    if (rule->form == HOST_FORM_FLAG) {
      if (!c.done()) return fault(*c.peek(), "nothing may follow " + keyword);
      options_.flags |= uint64_t{1} << rule->number;
      return {};
    }
    // fresh clears any earlier value of this rule, so a statement given twice keeps only its last
    // value and lists do not accumulate.
    option_value& v = fresh(rule->number, keyword);
    outcome read = value(c, *rule, s.tokens[0], keyword, v);
    // A value read correctly but followed by more tokens is still a fault, pointing at the first
    // leftover token.
    if (read && !c.done())
      read = fault(*c.peek(), "unexpected " + shown(*c.peek()) + " in the " + keyword + " statement");
    // A success is returned as it is; only a failure gets the chance of a missing-semicolon hint.
    return read ? read : semicolon_hint(read, s, matched, statement_words(*rule));
  }

 private:
  // KEYWORD=NAME of the PROC statement, the cursor past the equals sign.
  outcome data_set_option(cursor& c, const token& kw, const host_proc_option& opt,
                          std::vector<std::pair<std::string, std::string>>& outputs) {
    const token* dn = nullptr;
    // The name is reached through the cursor, so a missing name faults at the statement's end.
    if (outcome taken = c.take("a data set name", dn); !taken) return taken;
    if (dn->kind == token_kind::quoted || dn->kind == token_kind::name_literal)
      return fault(*dn, "a data set is named by a plain name, not by quoted text");
    if (dn->kind != token_kind::name) return fault(*dn, "expected a data set name, found " + shown(*dn));
    // Looks ahead without consuming, so NAME.csv, two-level names and parenthesised options each
    // get a message of their own rather than a generic one.
    if (const token* nx = c.peek()) {
      if (nx->kind == token_kind::punct && nx->text == ".") {
        // Most often the file name typed as the data set's.
        const token* suffix = c.peek(1);
        if (suffix != nullptr && suffix->kind == token_kind::name && same_name(suffix->text, "csv"))
          return fault(*nx, "a data set is named by its file name without .csv: write " + upper(kw.text) +
                                "=" + dn->text + ", not " + upper(kw.text) + "=" + dn->text + "." +
                                suffix->text);
        return fault(*nx, "two-level data set names are not accepted");
      }
      if (nx->kind == token_kind::punct && nx->text == "(")
        return fault(*nx, "data set options are not supported");
    }
    // The checks on what follows come before this one, so X.csv is reported as a file name rather
    // than as an invalid name.
    if (!valid_data_set_name(dn->text)) return fault(*dn, "'" + dn->text + "' is not a valid data set name");
    // Only outputs are compared, in any case; an input and an output with one name are not refused
    // here.
    if (opt.kind == HOST_PROC_OUTPUT) {
      // Two outputs of one name would overwrite each other, and only one could survive.
      for (const auto& [keyword, name] : outputs)
        if (same_name(name, dn->text))
          return fault(*dn, "data set " + upper(dn->text) + " is already the output of " + keyword +
                                "=; each output of a step needs its own name");
      outputs.emplace_back(upper(kw.text), dn->text);
    }
    outcome error;
    // The provider decides whether the data set can be read or written. A null result carries its
    // reason in error, which is reported at the name.
    host_data_set* ds = opt.kind == HOST_PROC_OUTPUT ? provider_.output(dn->text, error)
                                                     : provider_.input(dn->text, error);
    if (ds == nullptr) return fault(*dn, error.text());
    option_value& v = fresh(opt.number, upper(kw.text));
    v.data = ds;
    // Only the default-input option becomes the table that variable names are looked up in; other
    // inputs do not.
    if (opt.kind == HOST_PROC_INPUT_DEFAULT) input_ = ds;
    return {};
  }

  // The input a step reads when its PROC statement names none.
  outcome default_input(const statement& s) {
    // check_grammar allows at most one default-input option. Once input_ is set, any further entry
    // is skipped, so the provider is asked once at most.
    for (int32_t k = 0; k < grammar_.proc_option_count; ++k) {
      const host_proc_option& opt = grammar_.proc_options[k];
      if (opt.kind != HOST_PROC_INPUT_DEFAULT || input_ != nullptr) continue;
      outcome error;
      host_data_set* ds = provider_.default_input(error);
      // Faults of the default input point at the statement's second token, since no name was
      // written.
      if (ds == nullptr) return fault(s.tokens[1], error.text());
      // Filled through operator[] rather than fresh, so given stays false and the value shows the
      // input was not written.
      option_value& v = options_.values[opt.number];
      v.entry = {opt.number, upper(opt.keyword)};
      v.data = ds;
      input_ = ds;
    }
    return {};
  }

  // The value of a statement of `rule`, the cursor past its words.
  outcome value(cursor& c, const host_statement_rule& rule, const token& first,
                const std::string& keyword, option_value& v) {
    switch (rule.form) {
      case HOST_FORM_INTEGER:
      case HOST_FORM_NUMBER: {
        // The token is kept before the read so that a range fault points at the number, or at its
        // minus sign. A statement that ends here fails in signed_number before at is used.
        const token* at = c.peek();
        const bool integer = rule.form == HOST_FORM_INTEGER;
        if (outcome read = signed_number(c, integer, integer ? "an integer" : "a number", v.number);
            !read)
          return read;
        return check_range(rule, *at, v.number);
      }
      case HOST_FORM_NAME: {
        const token* t = nullptr;
        if (outcome taken = c.take("a name", t); !taken) return taken;
        if (t->kind != token_kind::name) return fault(*t, "expected a name, found " + shown(*t));
        v.text = t->text;
        return {};
      }
      case HOST_FORM_VARIABLE: {
        const token* t = nullptr;
        if (outcome taken = c.take("a variable", t); !taken) return taken;
        if (t->kind != token_kind::name && t->kind != token_kind::name_literal)
          return fault(*t, "expected a variable name, found " + shown(*t));
        // A single variable is stored as a one-entry variable list.
        v.list_kind = 1;
        return add_named(v, *t, rule.numeric_only != 0);
      }
      case HOST_FORM_VARIABLE_LIST:
      case HOST_FORM_VARIABLE_SEQUENCE:
        v.list_kind = 1;
        return variable_list(c, rule, keyword, v);
      case HOST_FORM_NUMBER_LIST:
        v.list_kind = 2;
        return number_list(c, rule, v);
      case HOST_FORM_NAME_LIST:
        v.list_kind = 3;
        return name_list(c, v);
      default:
        return fault(first, "the grammar gives " + keyword + " an unknown form");
    }
  }

  // The keywords of a statement, as the user writes them ("BETA PRIOR").
  static std::string statement_words(const host_statement_rule& rule) {
    // Words that do not start with a letter are dropped, so the words "BETA PRIOR =" are shown as
    // BETA PRIOR. split_words yields no empty word, so w[0] exists.
    std::string out;
    for (const auto& w : split_words(rule.words))
      if (std::isalpha(static_cast<unsigned char>(w[0])))
        out.append(out.empty() ? "" : " ").append(upper(w));
    return out;
  }

  // The statement a word begins, or null.
  const host_statement_rule* statement_begun_by(const token& t) const {
    // Only a rule's first word is compared, and the first such rule in grammar order is returned.
    if (t.kind != token_kind::name) return nullptr;
    for (int32_t k = 0; k < grammar_.statement_count; ++k) {
      const auto words = split_words(grammar_.statements[k].words);
      if (!words.empty() && same_name(words[0], t.text)) return &grammar_.statements[k];
    }
    return nullptr;
  }

  // A word that is not an option of the PROC statement; when it names a statement, the
  // semicolon that ends the PROC statement is likely missing before it.
  outcome unknown_option(const token& kw) {
    // Builds the message of the unknown option. It adds the semicolon hint only when the word
    // begins one of the procedure's statements.
    const std::string what =
        "option " + upper(kw.text) + " is not known to PROC " + upper(grammar_.procedure);
    if (const host_statement_rule* rule = statement_begun_by(kw))
      return fault(kw, what + "; " + statement_words(*rule) +
                           " is a statement: is the semicolon that ends the PROC statement missing?");
    return fault(kw, what);
  }

  // A statement that failed at a word past its keywords which begins another statement: the
  // semicolon between the two is likely missing.
  outcome semicolon_hint(const outcome& failed, const statement& s, size_t from,
                         const std::string& name) const {
    // Looks for the token at which the failure was reported, from the first token past the rule's
    // words. Failures that carry a file name are left as they are. Only that one token is tested:
    // if it begins another statement, the hint is added; otherwise the failure is returned
    // unchanged.
    for (size_t k = from; k < s.tokens.size(); ++k) {
      const token& t = s.tokens[k];
      if (t.line != failed.row() || t.column != failed.column() || !failed.file().empty()) continue;
      if (const host_statement_rule* other = statement_begun_by(t))
        return fault(t, failed.message() + "; " + statement_words(*other) +
                            " is a statement: is the semicolon that ends the " + name +
                            " statement missing?");
      break;
    }
    return failed;
  }

  // A statement that is not known; a PROC option written as a statement is named as such.
  outcome unknown_statement(const token& first) {
    // Builds the message of an unknown statement; a word that is a PROC option is told to go into
    // the PROC statement.
    const std::string procedure = upper(grammar_.procedure);
    if (first.kind == token_kind::name)
      for (int32_t k = 0; k < grammar_.proc_option_count; ++k) {
        const host_proc_option& o = grammar_.proc_options[k];
        if (!same_name(first.text, o.keyword)) continue;
        // Flags are written bare; any other option is shown as KEYWORD=name.
        const std::string written = upper(o.keyword) + (o.kind == HOST_PROC_FLAG ? "" : "=name");
        return fault(first, upper(o.keyword) +
                                " is an option of the PROC statement, not a statement: write " +
                                written + " before the semicolon that ends PROC " + procedure);
      }
    return fault(first, "statement " + upper(shown(first)) + " is not known to PROC " + procedure);
  }

  option_value& fresh(int32_t number, const std::string& keyword) {
    // operator[] creates the entry when it is missing; the assignment then clears an earlier value
    // of the same number.
    option_value& v = options_.values[number];
    v = option_value{};
    v.given = true;
    v.entry = {number, keyword};
    return v;
  }

  outcome input_table(const token& at, const table*& tb) {
    // Naming variables is a fault when no input was set; this is separate from an absent input,
    // which names_unread lets pass.
    if (input_ == nullptr) return fault(at, "variables are named but the procedure reads no data set");
    tb = &input_->contents;
    return {};
  }

  // The variable `t` names, from 1.
  outcome find(const token& t, int32_t& n) {
    // Returns the position from 1 of the first variable, in table order, whose name matches in any
    // case.
    const table* tb = nullptr;
    if (outcome read = input_table(t, tb); !read) return read;
    for (size_t j = 0; j < tb->variables.size(); ++j)
      if (same_name(tb->variables[j].name, t.text)) {
        n = static_cast<int32_t>(j + 1);
        return {};
      }
    return fault(t, "variable " + t.text + " was not found in data set " + input_->name);
  }

  // Without a data set to look names up in, the step has no data: the procedure ends it so, and
  // a "not found" here would hide that.
  bool names_unread() const { return input_ != nullptr && input_->absent; }

  outcome add_named(option_value& v, const token& t, bool numeric_only) {
    // With the absent default input, names are accepted without a lookup and nothing is added, so
    // the step runs into having no data.
    if (names_unread()) return {};
    int32_t n = 0;
    if (outcome found = find(t, n); !found) return found;
    if (outcome typed = require_type(t, n, numeric_only); !typed) return typed;
    v.variables.push_back(n);
    return {};
  }

  outcome require_type(const token& at, int32_t n, bool numeric_only) {
    // n counts from 1. Type 1 is numeric, so any other type fails a numeric-only statement.
    const auto& var = input_->contents.variables[n - 1];
    if (!numeric_only || var.type == 1) return {};
    // When the table recorded an observation with text for this variable, the message quotes that
    // observation's value.
    return fault(at, "variable " + var.name + " is character; this statement needs numeric variables" +
                         (var.text_observation > 0
                              ? " (observation " + std::to_string(var.text_observation) +
                                    " of data set " + input_->name + " has '" + var.text_found + "')"
                              : std::string()));
  }

  outcome add_all(const token& at, option_value& v, int32_t from, int32_t to, int32_t type,
                  bool numeric_only) {
    for (int32_t n = from; n <= to; ++n) {
      if (type != 0 && input_->contents.variables[n - 1].type != type) continue;
      if (outcome typed = require_type(at, n, numeric_only); !typed) return typed;
      v.variables.push_back(n);
    }
    return {};
  }

  outcome variable_list(cursor& c, const host_statement_rule& rule, const std::string& keyword,
                        option_value& v) {
    // numeric_only of the rule is applied to every item of the list.
    const bool num = rule.numeric_only != 0;
    // Two identical items break local independence; two identical covariates leave their
    // regression without a unique solution.
    const bool once = rule.form == HOST_FORM_VARIABLE_LIST;
    // Marks the variable numbers seen so far, sized to the table's variable count when first
    // needed.
    std::vector<bool> listed;
    while (!c.done()) {
      const token* t = nullptr;
      if (outcome taken = c.take("a variable", t); !taken) return taken;
      const size_t before = v.variables.size();
      outcome added;
      if (t->kind == token_kind::name && (same_name(t->text, "_NUMERIC_") ||
                                          same_name(t->text, "_CHARACTER_") ||
                                          same_name(t->text, "_CHAR_") || same_name(t->text, "_ALL_"))) {
        // _NUMERIC_ selects type 1, _ALL_ selects every type, and _CHARACTER_ or _CHAR_ select
        // type 2.
        const int32_t type = same_name(t->text, "_NUMERIC_") ? 1 : same_name(t->text, "_ALL_") ? 0 : 2;
        const table* tb = nullptr;
        added = input_table(*t, tb);
        // The whole table is the span. In a numeric-only statement, _CHARACTER_ faults at its
        // first variable rather than adding nothing.
        if (added) added = add_all(*t, v, 1, static_cast<int32_t>(tb->variables.size()), type, num);
      } else if (t->kind == token_kind::name_literal) {
        // A name literal is always a single variable and never starts a range or a prefix.
        added = add_named(v, *t, num);
      } else if (t->kind != token_kind::name) {
        added = fault(*t, "expected a variable name, found " + shown(*t));
      } else if (c.accept(":")) {
        // NAME: selects every variable whose name begins with NAME.
        added = prefixed(*t, num, v);
      } else if (const token* dash = c.peek();
                 dash == nullptr || !(dash->kind == token_kind::punct && dash->text == "-")) {
        added = add_named(v, *t, num);
      } else {
        // Steps over the dash that peek found.
        c.i++;
        added = variable_range(c, *t, num, v);
      }
      if (!added) return added;
      // Only the entries this item added are checked. In "X1-X3 X2", the item X2 faults because
      // X1-X3 already listed it.
      for (size_t k = before; once && k < v.variables.size(); ++k) {
        const auto n = static_cast<size_t>(v.variables[k]);
        // The table's count bounds every number added, so one resize to it covers all later
        // numbers.
        if (listed.size() < n) listed.resize(input_->contents.variables.size(), false);
        if (listed[n - 1])
          return fault(*t, "variable " + input_->contents.variables[n - 1].name +
                               " is named twice in the " + keyword +
                               " statement; name each variable once");
        listed[n - 1] = true;
      }
    }
    return {};
  }

  // PREFIX: the variables whose names begin with it.
  outcome prefixed(const token& t, bool numeric_only, option_value& v) {
    // Prefixes match in any case. With the absent input the table has no variables, so nothing
    // matches and the fault is skipped.
    const table* tb = nullptr;
    if (outcome read = input_table(t, tb); !read) return read;
    bool any = false;
    for (size_t j = 0; j < tb->variables.size(); ++j) {
      const std::string& nm = tb->variables[j].name;
      if (nm.size() >= t.text.size() && same_name(nm.substr(0, t.text.size()), t.text)) {
        if (outcome typed = require_type(t, static_cast<int32_t>(j + 1), numeric_only); !typed)
          return typed;
        v.variables.push_back(static_cast<int32_t>(j + 1));
        any = true;
      }
    }
    if (!any && !names_unread())
      return fault(t, "no variable of data set " + input_->name + " begins with " + t.text);
    return {};
  }

  // FIRST-LAST, FIRST--LAST, FIRST-NUMERIC-LAST or FIRST-CHARACTER-LAST, the cursor past the
  // first dash.
  outcome variable_range(cursor& c, const token& first, bool numeric_only, option_value& v) {
    // The dash before the last name of the range has already been read.
    int32_t type = -1;  // -1 numbered range; 0 every variable between; 1/2 that type between
    // A second dash, as in A--C, takes every variable between the two in table order.
    if (c.accept("-")) {
      type = 0;
    } else if (const token* w = c.peek();
               w != nullptr && w->kind == token_kind::name && c.peek(1) != nullptr &&
               token_is(*c.peek(1), "-") &&
               (same_name(w->text, "NUMERIC") || same_name(w->text, "CHARACTER") ||
                same_name(w->text, "CHAR"))) {
      type = same_name(w->text, "NUMERIC") ? 1 : 2;
      // Steps over the type word and its dash.
      c.i += 2;
    }
    const token* last = nullptr;
    if (outcome taken = c.take("the last variable of the range", last); !taken) return taken;
    if (last->kind != token_kind::name)
      return fault(*last, "expected a variable name, found " + shown(*last));
    // A numbered range such as X1-X3 is expanded by name first; each name must then exist in the
    // table, wherever it stands.
    if (type < 0) {
      std::vector<std::string> names;
      if (outcome ranged = name_range(first, *last, names); !ranged) return ranged;
      for (const std::string& nm : names) {
        token named = first;
        named.text = nm;
        if (outcome added = add_named(v, named, numeric_only); !added) return added;
      }
      return {};
    }
    // A positional range has nothing to look up with the absent input, so it adds nothing.
    if (names_unread()) return {};
    int32_t a = 0, b = 0;
    if (outcome found = find(first, a); !found) return found;
    if (outcome found = find(*last, b); !found) return found;
    // Compared by position in the table, not by name.
    if (b < a)
      return fault(*last, "variable " + last->text + " comes before " + first.text + " in data set " +
                              input_->name);
    return add_all(first, v, a, b, type, numeric_only);
  }

  outcome number_list(cursor& c, const host_statement_rule& rule, option_value& v) {
    // Parentheses are optional, and so are commas between items: "1 2 3" and "(1, 2, 3)" give the
    // same list.
    const bool parens = c.accept("(");
    while (!c.done()) {
      // Inside parentheses, ) ends the list; without them, the list runs to the end of the
      // statement.
      if (parens && c.peek() != nullptr && token_is(*c.peek(), ")")) break;
      if (outcome read = number_or_range(c, rule, v); !read) return read;
      c.accept(",");
    }
    if (parens && !c.accept(")")) return fault(*c.end_token, "expected ) to close the list");
    // An empty list such as "( )" is refused.
    if (v.numbers.empty()) return fault(*c.end_token, "expected at least one number");
    return {};
  }

  // A number, or A TO B with an optional BY step, of a number list.
  outcome number_or_range(cursor& c, const host_statement_rule& rule, option_value& v) {
    const token* at = c.peek();
    double a = 0;
    if (outcome read = signed_number(c, false, "a number", a); !read) return read;
    // TO and BY match as names in any case.
    if (!c.accept("TO")) {
      if (outcome in_range = check_range(rule, *at, a); !in_range) return in_range;
      v.numbers.push_back(a);
      return {};
    }
    const token* bt = c.peek();
    double b = 0;
    if (outcome read = signed_number(c, false, "a number", b); !read) return read;
    double step = 1;
    if (c.accept("BY")) {
      const token* st = c.peek();
      if (st != nullptr && st->kind == token_kind::name) return fault(*st, "a BY step must be a number");
      if (outcome read = signed_number(c, false, "a number", step); !read) return read;
      // st is not null here, because signed_number succeeded in reading from it.
      if (step == 0) return fault(*st, "a BY step of 0 never reaches the end of the range");
    }
    // span counts the steps. 1 TO 2 BY 0.25 gives span 4 and n 5: 1, 1.25, 1.5, 1.75, 2. 5 TO 1
    // gives span -4 and is refused, while 5 TO 1 BY -1 gives span 4 and counts down. The 1e-9
    // margin lets a span just under a whole number, through rounding, still reach its end; a span
    // that is not a number fails both tests.
    const double span = (b - a) / step;
    if (!(span > -1e-9)) return fault(*bt, "the range never reaches its end with this step");
    if (!(span < static_cast<double>(kMaxExpansion))) return fault(*bt, "the range is too long");
    const int64_t n = static_cast<int64_t>(std::floor(span + 1e-9)) + 1;
    for (int64_t k = 0; k < n; ++k) {
      // Each value is computed from a rather than added to the one before, so rounding does not
      // build up across a long range.
      const double x = a + static_cast<double>(k) * step;
      // Every value of the range is checked, and a fault points at the range's first number.
      if (outcome in_range = check_range(rule, *at, x); !in_range) return in_range;
      v.numbers.push_back(x);
    }
    return {};
  }

  outcome name_list(cursor& c, option_value& v) {
    // Each name fills 8 bytes padded with blanks: AB becomes "AB" and six blanks. Longer names are
    // refused rather than cut.
    auto add = [&](const token& at, const std::string& nm) {
      if (nm.size() > 8) return fault(at, "name " + nm + " is longer than 8 characters");
      v.names += nm + std::string(8 - nm.size(), ' ');
      return outcome{};
    };
    while (!c.done()) {
      const token* t = nullptr;
      if (outcome taken = c.take("a name", t); !taken) return taken;
      if (t->kind != token_kind::name && t->kind != token_kind::name_literal)
        return fault(*t, "expected a name, found " + shown(*t));
      // NAME1-NAME3 expands by name_range, with its padding of leading zeros and its length limit.
      if (!c.accept("-")) {
        if (outcome added = add(*t, t->text); !added) return added;
        continue;
      }
      const token* last = nullptr;
      if (outcome taken = c.take("the last name of the range", last); !taken) return taken;
      if (last->kind != token_kind::name) return fault(*last, "expected a name, found " + shown(*last));
      std::vector<std::string> names;
      if (outcome ranged = name_range(*t, *last, names); !ranged) return ranged;
      for (const std::string& nm : names)
        if (outcome added = add(*t, nm); !added) return added;
    }
    return {};
  }

  const host_grammar& grammar_;
  data_set_provider& provider_;
  host_options& options_;
  host_data_set* input_ = nullptr;
};

}  // namespace

// Validates a grammar before any of it is used: counts must not be negative, arrays must be
// present, and every word that begins with a letter must be among the grammar's keywords. Flag
// numbers must lie from 1 to 63, so that the bit shifts fit, and at most one option may be the
// default input.
outcome check_grammar(const host_grammar& g) {
  if (g.procedure == nullptr) return outcome::failure("the grammar names no procedure");
  if (g.proc_option_count < 0 || g.statement_count < 0 || g.keyword_count < 0 ||
      (g.proc_option_count > 0 && g.proc_options == nullptr) ||
      (g.statement_count > 0 && g.statements == nullptr) ||
      (g.keyword_count > 0 && g.keywords == nullptr))
    return outcome::failure("the grammar of PROC " + std::string(g.procedure) +
                            " has inconsistent counts");
  auto keyword_known = [&](const std::string& w) {
    // A word that does not begin with a letter counts as punctuation and needs no keyword.
    if (w.empty() || !std::isalpha(static_cast<unsigned char>(w[0]))) return true;  // punctuation
    for (int32_t k = 0; k < g.keyword_count; ++k)
      if (g.keywords[k] != nullptr && same_name(w, g.keywords[k])) return true;
    return false;
  };
  int32_t defaults = 0;
  for (int32_t k = 0; k < g.proc_option_count; ++k) {
    const host_proc_option& o = g.proc_options[k];
    // A PROC option must have a known keyword and a kind within the range of PROC option kinds.
    if (o.keyword == nullptr || !keyword_known(o.keyword) || o.kind < HOST_PROC_FLAG ||
        o.kind > HOST_PROC_OUTPUT || (o.kind == HOST_PROC_FLAG && (o.number < 1 || o.number > 63)))
      return outcome::failure("the grammar of PROC " + std::string(g.procedure) +
                              " has a faulty PROC option");
    if (o.kind == HOST_PROC_INPUT_DEFAULT) ++defaults;
  }
  if (defaults > 1)
    return outcome::failure("the grammar of PROC " + std::string(g.procedure) +
                            " has two default inputs");
  for (int32_t k = 0; k < g.statement_count; ++k) {
    const host_statement_rule& r = g.statements[k];
    const auto words = split_words(r.words);
    // A statement rule needs at least one word and a form within the range of forms. A flag form
    // also needs a number from 1 to 63.
    bool ok = !words.empty() && r.form >= HOST_FORM_FLAG && r.form <= HOST_FORM_VARIABLE_SEQUENCE &&
              !(r.form == HOST_FORM_FLAG && (r.number < 1 || r.number > 63));
    for (const auto& w : words) ok = ok && keyword_known(w);
    if (!ok)
      return outcome::failure("the grammar of PROC " + std::string(g.procedure) +
                              " has a faulty statement " + (r.words ? r.words : ""));
  }
  return {};
}

outcome parse_step(const host_grammar& grammar, const step& st, data_set_provider& provider,
                   host_options& out) {
  // Cleared first, so nothing from an earlier step's options remains.
  out = host_options{};
  // An outcome converts to false on failure: a syntax error the step carries is returned before
  // the grammar is looked at.
  if (!st.syntax_error) return st.syntax_error;
  if (outcome checked = check_grammar(grammar); !checked) return checked;
  // The step's procedure name and the grammar's are compared in any case.
  if (!same_name(st.procedure, grammar.procedure))
    return outcome::at_line(st.proc.line, st.proc.column,
                            "PROC " + st.procedure + " was handed the grammar of PROC " +
                                upper(grammar.procedure));
  statement_parser p(grammar, provider, out);
  outcome parsed = p.proc_statement(st);
  // The statements are read in order, and the first failure stops the loop.
  for (size_t k = 0; parsed && k < st.statements.size(); ++k)
    parsed = p.option_statement(st.statements[k]);
  // On failure the options are cleared, so no half-filled options are left with the error.
  if (!parsed) out = host_options{};
  return parsed;
}

}  // namespace zoq::host
