/*
 * Tests for the host's program parser and statement grammar: `parse_program` splits text into PROC
 * steps or located errors, and `parse_step` checks one step against a grammar for a procedure
 * named ZT. A fake data set provider serves one fixed nine-variable table for any input it knows.
 * `parse` ties the grammar, provider and options together, and `var_names` reads chosen variables
 * back as names. The tests cover comments and case, variable list forms, value and number lists,
 * error text with line and column, grammar checking, and every truncation of one program.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/names.h"
#include "host/options.h"
#include "host/program.h"

namespace {

using namespace zoq::host;

// Variables of the input: a1 a2 a3 (numeric), name (character), x10 x11 x12 (numeric), city
// (character), z (numeric).
table sample_table() {
  table t;
  const char* names[] = {"a1", "a2", "a3", "name", "x10", "x11", "x12", "city", "z"};
  for (const char* n : names) {
    variable_info v;
    v.name = n;
    // Type 2 marks name and city as character and 1 marks the rest numeric; the _character_ and
    // -char- rows expect exactly these two.
    v.type = (std::string(n) == "name" || std::string(n) == "city") ? 2 : 1;
    t.variables.push_back(v);
  }
  // One empty numbers column and one empty texts column per variable, so the table has nine
  // columns and no rows.
  t.numbers.assign(t.variables.size(), {});
  t.texts.assign(t.variables.size(), {});
  return t;
}

class fake_provider : public data_set_provider {
 public:
  host_data_set* input(const std::string& name, outcome& error) override {
    // Only these two spellings exist; DATA=nothere fails here with the message the error table
    // expects.
    if (name != "mydata" && name != "MyData") {
      error = outcome::failure("data set " + name + " does not exist");
      return nullptr;
    }
    return make(name, false);
  }
  // With no DATA= the step reads a set named LAST, which is why the error messages name data set
  // LAST.
  host_data_set* default_input(outcome&) override { return make("LAST", false); }
  host_data_set* output(const std::string& name, outcome&) override { return make(name, true); }

 private:
  // Each call makes a new set, even for a repeated name; sets_ owns them all, so the pointers
  // handed out stay valid as long as the provider lives.
  host_data_set* make(const std::string& name, bool output) {
    auto d = std::make_unique<host_data_set>();
    d->name = upper(name);
    d->output = output;
    // Only inputs get the sample table; outputs start empty.
    if (!output) d->contents = sample_table();
    sets_.push_back(std::move(d));
    return sets_.back().get();
  }
  std::vector<std::unique_ptr<host_data_set>> sets_;
};

const char* const kKeywords[] = {"ZT", "DATA", "OUT", "NOPRINT", "VAR", "ID", "K", "CATS", "GN",
                                 "METHOD", "W", "BETA", "PRIOR", "TO", "BY", "NUMERIC",
                                 "CHARACTER", "CHAR", "_ALL_", "_NUMERIC_", "_CHARACTER_", "_CHAR_"};
// The third field is the slot in the options: DATA fills values[1] and OUT fills values[2], while
// NOPRINT's 1 is a flag bit, giving flags == 1 << 1.
const host_proc_option kProc[] = {{"DATA", HOST_PROC_INPUT_DEFAULT, 1},
                                  {"OUT", HOST_PROC_OUTPUT, 2},
                                  {"NOPRINT", HOST_PROC_FLAG, 1}};
// The third field is the values slot the statement fills, read back by the tests (ID 4, K 7, CATS
// 8). VAR and W carry a 1 in the fourth field and refuse character variables below, while ID takes
// them. K's last three fields match its error range of 1 to 99.
const host_statement_rule kRules[] = {
    {"VAR", HOST_FORM_VARIABLE_LIST, 5, 1, 0, 0, 0},  {"ID", HOST_FORM_VARIABLE_LIST, 4, 0, 0, 0, 0},
    {"K", HOST_FORM_INTEGER, 7, 0, 1, 1, 99},         {"CATS", HOST_FORM_NUMBER_LIST, 8, 0, 0, 0, 0},
    {"GN", HOST_FORM_NAME_LIST, 16, 0, 0, 0, 0},      {"METHOD", HOST_FORM_NAME, 13, 0, 0, 0, 0},
    {"W", HOST_FORM_VARIABLE, 19, 1, 0, 0, 0},        {"BETA PRIOR =", HOST_FORM_NUMBER, 24, 0, 0, 0, 0},
};
// Keyword and rule counts come from sizeof, so they follow the arrays; the option count of 3 is
// written by hand to match kProc.
const host_grammar kGrammar = {"ZT", kKeywords, sizeof kKeywords / sizeof *kKeywords, kProc, 3,
                               kRules, sizeof kRules / sizeof *kRules};

// The provider lives beside the options because the data pointers in the options point into sets
// the provider owns.
struct parsed {
  std::string error;
  host_options options;
  fake_provider provider;
};

std::unique_ptr<parsed> parse(const std::string& program) {
  auto p = std::make_unique<parsed>();
  auto items = parse_program(program);
  // A comment outside a step, a second step or a fault item all yield the error "not one step", so
  // each test program must be exactly one step.
  if (items.size() != 1 || !std::holds_alternative<step>(items[0])) {
    p->error = "not one step";
    return p;
  }
  // An empty text means success; the tests compare against "".
  p->error = parse_step(kGrammar, std::get<step>(items[0]), p->provider, p->options).text();
  return p;
}

std::vector<std::string> var_names(const parsed& p, int32_t option) {
  std::vector<std::string> out;
  const auto& v = p.options.values.at(option);
  // A variable option with no set of its own takes its indices from the DATA set in slot 1.
  const auto& vars = v.data != nullptr ? v.data->contents.variables
                                       : p.options.values.at(1).data->contents.variables;
  // Indices are 1-based: W z stores {9}, and z is the ninth variable.
  for (int32_t n : v.variables) out.push_back(vars.at(n - 1).name);
  return out;
}

TEST(HostProgram, StepsCommentsAndCase) {
  const auto items = parse_program(
      "/* a comment; with a semicolon */\n"
      "* a comment statement;\n"
      "proc Zt data=MyData noprint; var a1 /* inline */ a2; run;\n"
      "PROC ZT; K 3;\n"
      "PROC zt; run; quit;");
  // The two leading comments give no item, and lowercase or mixed-case PROC names are upper-cased
  // to ZT.
  ASSERT_EQ(items.size(), 3u);
  const step& first = std::get<step>(items[0]);
  EXPECT_EQ(first.procedure, "ZT");
  EXPECT_EQ(first.statements.size(), 1u);
  EXPECT_EQ(first.proc.line, 3);
  // A step also ends at the next PROC.
  EXPECT_EQ(std::get<step>(items[1]).statements.size(), 1u);
  // RUN and QUIT only end steps; they are not counted as statements.
  EXPECT_TRUE(std::get<step>(items[2]).statements.empty());
}

TEST(HostProgram, FaultsOutsideStepsAndUnclosedText) {
  auto items = parse_program("x = 1;\nPROC ZT;\n  K 2");
  ASSERT_EQ(items.size(), 2u);
  // A statement outside any step becomes an outcome item of its own, with 1-based columns and its
  // name upper-cased.
  EXPECT_EQ(std::get<outcome>(items[0]).text(), "Line 1, column 1: statement X is not inside a PROC step");
  // A statement left open at the end of the text is reported at its first token, K at column 3.
  EXPECT_EQ(std::get<step>(items[1]).syntax_error.text(), "Line 3, column 3: statement has no closing semicolon");
  items = parse_program("PROC ZT;\n VAR a1 /* never closed");
  EXPECT_EQ(std::get<step>(items[0]).syntax_error.text(), "Line 2, column 9: comment is not closed");
  items = parse_program("PROC ZT; GN 'abc;");
  EXPECT_EQ(std::get<step>(items[0]).syntax_error.text(), "Line 1, column 13: quoted text is not closed");
}

TEST(HostStatements, VariableListForms) {
  struct row {
    const char* list;
    std::vector<std::string> expected;
  };
  // "-" ranges over the numbered suffixes of one stem, while "--" ranges by position and so takes
  // in the character variable name. The -numeric- and -character- forms filter a positional range
  // by type.
  const row rows[] = {
      {"a1-a3 z", {"a1", "a2", "a3", "z"}},
      {"a2--x11", {"a2", "a3", "name", "x10", "x11"}},
      {"a1-numeric-z", {"a1", "a2", "a3", "x10", "x11", "x12", "z"}},
      {"a1-character-z", {"name", "city"}},
      {"a1-char-z", {"name", "city"}},
      {"x:", {"x10", "x11", "x12"}},
      {"_NUMERIC_", {"a1", "a2", "a3", "x10", "x11", "x12", "z"}},
      {"_character_", {"name", "city"}},
      {"_ALL_", {"a1", "a2", "a3", "name", "x10", "x11", "x12", "city", "z"}},
      {"'CITY'n X10 - X12", {"city", "x10", "x11", "x12"}},
      {"", {}},
  };
  for (const row& r : rows) {
    // ID takes character variables, so every form can be checked here; its list is read from slot
    // 4.
    auto p = parse(std::string("PROC ZT DATA=mydata; ID ") + r.list + ";");
    ASSERT_EQ(p->error, "") << r.list;
    EXPECT_EQ(var_names(*p, 4), r.expected) << r.list;
  }
}

TEST(HostStatements, ValuesNumberListsNamesAndFlags) {
  auto p = parse(
      "PROC ZT NOPRINT OUT=res;\n"
      "  K 12; METHOD emx; BETA PRIOR = -0.5; W z;\n"
      "  CATS (2 TO 4, 7 10 TO 4 BY -3 0.5 TO 1 BY 0.25);\n"
      "  GN g1-g3 'Other'n;\n");
  ASSERT_EQ(p->error, "");
  const host_options& o = p->options;
  EXPECT_EQ(o.flags, uint64_t{1} << 1);
  EXPECT_EQ(o.values.at(7).number, 12);
  EXPECT_EQ(o.values.at(13).text, "emx");
  EXPECT_EQ(o.values.at(24).number, -0.5);
  EXPECT_EQ(o.values.at(19).variables, std::vector<int32_t>{9});
  // 2 TO 4 gives 2, 3, 4; 10 TO 4 BY -3 gives 10, 7, 4; 0.5 TO 1 BY 0.25 gives 0.5, 0.75, 1.0.
  // Commas and spaces both separate items.
  EXPECT_EQ(o.values.at(8).numbers,
            (std::vector<double>{2, 3, 4, 7, 10, 7, 4, 0.5, 0.75, 1.0}));
  // Names are padded with blanks to 8 characters each and joined, after g1-g3 is expanded to three
  // names.
  EXPECT_EQ(o.values.at(16).names, "g1      g2      g3      Other   ");
  EXPECT_TRUE(o.values.at(2).data->output);
  EXPECT_EQ(o.values.at(2).data->name, "RES");
  // DATA= absent: the host's default input, not marked as given.
  EXPECT_FALSE(o.values.at(1).given);
  EXPECT_EQ(o.values.at(1).data->name, "LAST");
}

TEST(HostStatements, ErrorsNameLineAndColumn) {
  struct row {
    const char* program;
    const char* error;
  };
  // Columns point at the offending token. For "  K 0;" the value 0 starts at column 5.
  const row rows[] = {
      {"PROC ZT;\n  K 0;", "Line 2, column 5: value 0 is out of the range 1 to 99"},
      // Values as the data messages show them, every digit kept: never 1.23457e+08.
      {"PROC ZT;\n  K 123456789;", "Line 2, column 5: value 123456789 is out of the range 1 to 99"},
      {"PROC ZT;\n  K 2147483648;", "Line 2, column 5: value 2147483648 is out of the range 1 to 99"},
      {"PROC ZT;\n  K 2.5;", "Line 2, column 5: expected an integer, found 2.5"},
      {"PROC ZT;\n  VAR a1 name;", "Line 2, column 10: variable name is character; this statement needs numeric variables"},
      {"PROC ZT;\n  VAR _ALL_;", "Line 2, column 7: variable name is character; this statement needs numeric variables"},
      {"PROC ZT;\n  VAR a1 nope;", "Line 2, column 10: variable nope was not found in data set LAST"},
      {"PROC ZT;\n  VAR a1-a5;", "Line 2, column 7: variable a4 was not found in data set LAST"},
      {"PROC ZT;\n  VAR x12--x10;", "Line 2, column 12: variable x10 comes before x12 in data set LAST"},
      {"PROC ZT;\n  VAR q:;", "Line 2, column 7: no variable of data set LAST begins with q"},
      // A variable twice, by name or within a range or a prefix: the token that repeats it.
      {"PROC ZT;\n  VAR a1 a2 A1;", "Line 2, column 13: variable a1 is named twice in the VAR statement; name each variable once"},
      {"PROC ZT;\n  ID x11 x10--z;", "Line 2, column 10: variable x11 is named twice in the ID statement; name each variable once"},
      {"PROC ZT;\n  VAR a1-a3 a:;", "Line 2, column 13: variable a1 is named twice in the VAR statement; name each variable once"},
      {"PROC ZT;\n  W a1 a2;", "Line 2, column 8: unexpected a2 in the W statement"},
      {"PROC ZT;\n  CATS 1 TO 3 BY 0;", "Line 2, column 18: a BY step of 0 never reaches the end of the range"},
      {"PROC ZT;\n  CATS 5 TO 1;", "Line 2, column 13: the range never reaches its end with this step"},
      {"PROC ZT;\n  CATS 1 TO 3 BY alt;", "Line 2, column 18: a BY step must be a number"},
      {"PROC ZT;\n  GN verylongname;", "Line 2, column 6: name verylongname is longer than 8 characters"},
      {"PROC ZT;\n  BOGUS 1;", "Line 2, column 3: statement BOGUS is not known to PROC ZT"},
      {"PROC ZT MAXITER=3;", "Line 1, column 9: option MAXITER is not known to PROC ZT"},
      {"PROC ZT;\n  BETA PRIOR 1;", "Line 2, column 3: statement BETA is not known to PROC ZT"},
      {"PROC ZT DATA=nothere;", "Line 1, column 14: data set nothere does not exist"},
      // Data set names never lead out of the data directory.
      {"PROC ZT DATA='../../etc/passwd';", "Line 1, column 14: a data set is named by a plain name, not by quoted text"},
      {"PROC ZT DATA=lib.mydata;", "Line 1, column 17: two-level data set names are not accepted"},
      // The file's name for the data set's: the name to write instead, in any case of the suffix.
      {"PROC ZT DATA=fraction.csv;", "Line 1, column 22: a data set is named by its file name without .csv: write DATA=fraction, not DATA=fraction.csv"},
      {"PROC ZT OUT=Res.CSV;", "Line 1, column 16: a data set is named by its file name without .csv: write OUT=Res, not OUT=Res.CSV"},
      {"PROC ZT DATA=lib.csvs;", "Line 1, column 17: two-level data set names are not accepted"},
      {"PROC ZT OUT=res(keep=a1);", "Line 1, column 16: data set options are not supported"},
      {"PROC ZT OUT=/tmp/x;", "Line 1, column 13: expected a data set name, found /"},
      {"PROC ZT OUT=abcdefghijabcdefghijabcdefghijabc;", "Line 1, column 13: 'abcdefghijabcdefghijabcdefghijabc' is not a valid data set name"},
  };
  for (const row& r : rows) {
    auto p = parse(r.program);
    EXPECT_EQ(p->error, r.error) << r.program;
    // A step that fails leaves no values at all, not just the ones parsed before the error.
    EXPECT_TRUE(p->options.values.empty()) << r.program;
  }
}

TEST(HostStatements, FaultyGrammarIsRefused) {
  // The only statement rule is named UNLISTED, a name absent from kKeywords.
  const host_statement_rule bad[] = {{"UNLISTED", HOST_FORM_FLAG, 3, 0, 0, 0, 0}};
  host_grammar g = kGrammar;
  g.statements = bad;
  g.statement_count = 1;
  EXPECT_NE(check_grammar(g).text(), "");
  EXPECT_EQ(check_grammar(kGrammar).text(), "");
}

}  // namespace

namespace {

// Every cut of a program, however it ends, gives steps or located errors and never reads past
// its text.
TEST(HostStatements, TruncatedProgramsFailCleanly) {
  const std::string program =
      "/* c */ PROC ZT DATA=mydata OUT=o NOPRINT; * note;\n"
      "  VAR a1-a3 x:; ID 'CITY'n a2--x11; CATS (1 TO 3 BY 0.5, 4); GN g1-g2 h;\n"
      "  BETA PRIOR = -1e-3; K 7; W z; METHOD em;\nRUN;";
  // Every prefix is parsed, from the empty text to the whole program, so cuts fall inside
  // comments, quoted names and ranges.
  for (size_t n = 0; n <= program.size(); ++n) {
    for (const program_item& item : parse_program(program.substr(0, n))) {
      if (const auto* e = std::get_if<outcome>(&item)) {
        EXPECT_FALSE(e->message().empty());
        continue;
      }
      // Each step gets a fresh provider and fresh options, so no earlier cut's sets or values
      // carry over.
      fake_provider provider;
      host_options options;
      const std::string error = parse_step(kGrammar, std::get<step>(item), provider, options).text();
      if (!error.empty()) {
        // Any step error must begin with its location; rfind at position 0 tests for that prefix.
        EXPECT_EQ(error.rfind("Line ", 0), 0u) << error;
        EXPECT_TRUE(options.values.empty());
      }
    }
  }
  fake_provider provider;
  host_options options;
  const auto items = parse_program(program);
  ASSERT_EQ(items.size(), 1u);
  // The whole program, using every statement in the grammar, must parse without error.
  EXPECT_EQ(parse_step(kGrammar, std::get<step>(items[0]), provider, options).text(), "");
}

}  // namespace
