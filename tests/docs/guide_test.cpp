// The users' guide in docs/ against the system: every statement and PROC option of both grammars
// is documented on its procedure's page, links between pages and the log's references to the
// guide lead to files and headings that exist, and every worked example program runs cleanly
// through zhost on the guide's own data.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "procedures/zab/zab.h"
#include "procedures/zoq/zoq.h"
#include "tests/host/test_dir.h"

namespace {

namespace fs = std::filesystem;
using zoq::host::testing::read_text_file;

// Every path the tests read is rooted at the source tree the build names in ZOQ_SOURCE_DIR, not at
// the working directory.
const fs::path kSource = ZOQ_SOURCE_DIR;
const fs::path kDocs = kSource / "docs";

// Casting through unsigned char keeps bytes above 127 valid for toupper; the worked-example test
// uses this to find PROC whatever its case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The words of a text as upper-case runs of letters, digits and '_', joined by single blanks
// and framed by blanks, so that " WORD " or " BETA PRIOR " finds a whole word or phrase.
std::string word_string(const std::string& text) {
  // The opening blank plus one blank after every run frames each word on both sides: "DATA=ds;"
  // becomes " DATA DS ", so " ITEM " cannot match inside " ITEMS ", and an empty text gives just "
  // ".
  std::string out = " ";
  bool in_word = false;
  for (char c : text) {
    const bool w = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (w) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (in_word) {
      out += ' ';
    }
    in_word = w;
  }
  // A text that ends inside a word has not yet written that word's closing blank.
  if (in_word) out += ' ';
  return out;
}

// The headings and inline code spans of a page: where a statement or option is named as such,
// not merely mentioned in running text.
std::string named_words(const std::string& page) {
  std::string spans;
  std::istringstream in(page);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    // A fence line opens or closes a block and is itself dropped, so a language tag after the
    // backticks is never taken as a word.
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      spans += line + "\n";  // the syntax blocks
      continue;
    }
    if (line.rfind("#", 0) == 0) spans += line + "\n";
    // Backticks pair up from the left, and a last unmatched one is ignored. Each span goes on its
    // own line so word_string keeps spans apart. Heading lines are scanned here too, so a span
    // inside a heading is added twice, which does not change what find reports.
    for (size_t a = line.find('`'); a != std::string::npos;) {
      const size_t b = line.find('`', a + 1);
      if (b == std::string::npos) break;
      spans += line.substr(a + 1, b - a - 1) + "\n";
      a = line.find('`', b + 1);
    }
  }
  return word_string(spans);
}

// The keywords a user writes: statements (without a trailing '=') and PROC options.
std::vector<std::string> grammar_keywords(const host_grammar& g) {
  std::vector<std::string> out;
  for (int32_t k = 0; k < g.statement_count; ++k) {
    // Removing every '=' means a keyword written as "DATA=" is looked for as " DATA ", and a
    // statement of several words must appear as that phrase, in order.
    std::string w = g.statements[k].words;
    w.erase(std::remove(w.begin(), w.end(), '='), w.end());
    out.push_back(word_string(w));
  }
  for (int32_t k = 0; k < g.proc_option_count; ++k)
    out.push_back(word_string(g.proc_options[k].keyword));
  return out;
}

TEST(Guide, EveryStatementAndOptionOfBothGrammarsIsOnItsProcedurePage) {
  const struct {
    const host_grammar& grammar;
    const char* page;
  } procedures[] = {{zoq::zab::zab_grammar(), "zab.md"},
                    {zoq::zoq::zoq_grammar(), "zoq.md"}};
  for (const auto& p : procedures) {
    SCOPED_TRACE(p.page);
    const std::string page = read_text_file(kDocs / p.page);
    ASSERT_FALSE(page.empty());
    const std::string named = named_words(page);
    const std::vector<std::string> keywords = grammar_keywords(p.grammar);
    // The floor keeps the loop from passing with nothing checked if a grammar comes back nearly
    // empty.
    ASSERT_GT(keywords.size(), 20u);
    for (const std::string& k : keywords)
      EXPECT_NE(named.find(k), std::string::npos)
          << "'" << k << "' of PROC " << p.grammar.procedure << " is not named in docs/" << p.page;
  }
}

TEST(Guide, TheKeywordTestFindsOnlyNamedWords) {
  const std::string named = named_words(
      "# PROC ZAB\nrunning text NCLASS\n### BETA PRIOR\n`ITEMS variables;` and `DATA=ds`\n"
      "```\n  SEED n;\n```\n");
  // Found: ZAB from a heading, BETA PRIOR from a heading, ITEMS and DATA from inline spans, SEED
  // from a fenced block.
  for (const char* k : {"BETA PRIOR", "ITEMS", "DATA", "SEED", "ZAB"})
    EXPECT_NE(named.find(word_string(k)), std::string::npos) << k;
  // Not found: NCLASS and RUNNING occur only in running text, PRIOR BETA is the reversed phrase,
  // and ITEM is only part of the word ITEMS.
  for (const char* k : {"NCLASS", "PRIOR BETA", "ITEM", "RUNNING"})
    EXPECT_EQ(named.find(word_string(k)), std::string::npos) << k;
}

// GitHub's anchor of a heading: lower case, punctuation dropped, blanks as '-'.
std::string anchor_of(const std::string& heading) {
  // Letters, digits, '_' and '-' are kept in lower case, each blank becomes '-', and everything
  // else is dropped: "Start values (OUTPARAM=)" gives "start-values-outparam".
  std::string out;
  for (char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c == ' ')
      out += '-';
  }
  return out;
}

std::set<std::string> anchors(const std::string& page) {
  std::set<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // Leading '#'s and blanks are skipped before the text becomes an anchor; a line made only of
    // '#' gives none.
    if (line.rfind("#", 0) == 0) {
      const size_t text = line.find_first_not_of("# ");
      if (text != std::string::npos) out.insert(anchor_of(line.substr(text)));
    }
  }
  // Explicit <a id="..."></a> tags count as well, for targets that are not headings.
  const std::regex id(R"re(<a id="([^"]+)"></a>)re");
  for (std::sregex_iterator m(page.begin(), page.end(), id), end; m != end; ++m)
    out.insert((*m)[1]);
  return out;
}

std::vector<fs::path> files_in(const fs::path& dir, const std::set<std::string>& extensions) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && extensions.count(e.path().extension().string())) out.push_back(e.path());
  // Sorting gives a stable order for pages and for the parameterised instances built from
  // example_programs. The extensions compared include their dot.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Guide, LinksBetweenPagesLeadToFilesAndHeadingsThatExist) {
  // Group 1 is the target up to a '#', ')' or blank, and group 2 is the optional '#anchor'.
  // "](zoq.md#seed)" gives "zoq.md" and "#seed"; "](#seed)" gives an empty target, meaning the
  // page itself.
  const std::regex link(R"(\]\(([^)#\s]*)(#[^)\s]*)?\))");
  const std::vector<fs::path> pages = files_in(kDocs, {".md"});
  ASSERT_GE(pages.size(), 10u);
  for (const fs::path& page : pages) {
    const std::string text = read_text_file(page);
    for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
      const std::string target = (*m)[1];
      if (target.rfind("http", 0) == 0) continue;
      // Targets resolve against docs/ itself, because files_in reads only the pages directly in
      // it.
      const fs::path file = target.empty() ? page : kDocs / target;
      EXPECT_TRUE(fs::exists(file)) << page.filename() << " links to " << target;
      // An anchor is checked only when the target is a file; a link to a directory only needs to
      // exist.
      if ((*m)[2].matched && fs::is_regular_file(file)) {
        const std::string anchor = std::string((*m)[2]).substr(1);
        EXPECT_TRUE(anchors(read_text_file(file)).count(anchor))
            << page.filename() << " links to " << target << "#" << anchor;
      }
    }
  }
}

TEST(Guide, EveryPageOfTheLogsReferencesExists) {
  // The log names the page where its advice lives: "See docs/messages.md ...".
  const std::regex reference(R"(docs/([a-z-]+\.md))");
  int references = 0;
  // Every file under procedures/ is searched, not only .cpp sources.
  for (const auto& e : fs::recursive_directory_iterator(kSource / "procedures")) {
    if (!e.is_regular_file()) continue;
    const std::string text = read_text_file(e.path());
    for (std::sregex_iterator m(text.begin(), text.end(), reference), end; m != end; ++m) {
      ++references;
      EXPECT_TRUE(fs::exists(kDocs / std::string((*m)[1]))) << e.path() << ": " << (*m)[0];
    }
  }
  // The floor fails the test if the pattern stops finding references, instead of letting it pass
  // with none.
  EXPECT_GE(references, 3);
}

// The texts of the procedures' errors and warnings: the string literals that begin with the
// %1z (ERROR) or %2z (WARNING) prefix, adjacent literals joined.
std::vector<std::string> procedure_messages(const std::string& source) {
  std::vector<std::string> out;
  for (size_t at = source.find("\"%"); at != std::string::npos; at = source.find("\"%", at + 1)) {
    // Only literals opening with %1z or %2z are taken. The size check comes first, so source[at +
    // 3] is never read past the end.
    if (at + 3 >= source.size() || (source[at + 2] != '1' && source[at + 2] != '2') ||
        source[at + 3] != 'z')
      continue;
    std::string text;
    size_t i = at;
    // Literals separated only by blanks and newlines are joined, as the compiler joins them.
    // Inside a literal a backslash is skipped and the next character is kept as it stands, so \"
    // gives a quote.
    while (i < source.size() && source[i] == '"') {
      for (++i; i < source.size() && source[i] != '"'; ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) ++i;
        text += source[i];
      }
      i = source.find_first_not_of(" \n", i + 1);
    }
    out.push_back(text.substr(3));
    // Setting at to i - 1 makes the next find start at i, the first character after the joined
    // literals, so a later literal of the same message is not taken again as a new one. At the end
    // of source, setting at to size stops the loop.
    at = i == std::string::npos ? source.size() : i - 1;
  }
  return out;
}

std::string single_blanks(const std::string& text) {
  // Runs of blanks, tabs and newlines collapse to one blank, so a message still matches a guide
  // sentence wrapped across lines.
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

TEST(Guide, EveryErrorAndWarningOfTheProceduresIsInTheGuide) {
  std::string guide;
  // All pages are joined into one text, so a message may be documented on any page.
  for (const fs::path& page : files_in(kDocs, {".md"})) guide += read_text_file(page) + "\n";
  guide = single_blanks(guide);
  // This matches printf-style conversions such as %s, %d, %-8.3f or %ld. The guide writes letters
  // in their place, so only the text between conversions is compared.
  const std::regex placeholder(R"(%-?[0-9.]*l?[dsfcg])");
  int messages = 0;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "procedures")) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    for (const std::string& message : procedure_messages(read_text_file(e.path()))) {
      ++messages;
      // The guide writes n, v, i for the numbers; every stretch of text between them must be there.
      std::sregex_token_iterator piece(message.begin(), message.end(), placeholder, -1), end;
      for (; piece != end; ++piece) {
        std::string text = single_blanks(*piece);
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        // Trimmed pieces under four characters, such as a lone quote or ", ", are too short to
        // search for.
        if (text.size() < 4) continue;
        EXPECT_NE(guide.find(text), std::string::npos)
            << e.path().filename() << ": \"" << message << "\" is not in docs/";
      }
    }
  }
  // The floor guards against the scan finding no messages and passing with nothing checked.
  EXPECT_GE(messages, 100);
}

TEST(Guide, MessagesAreFoundInTheSourceAsTheLogShowsThem) {
  const std::vector<std::string> found = procedure_messages(
      "stop(\"%1zFirst part \"\n     \"and the rest.\");\nlog(\"%3zA note.\");\n"
      "log(\"%2zA warning with \\\"quotes\\\".\");\nlog(\"%7hindented\");");
  EXPECT_EQ(found, (std::vector<std::string>{"First part and the rest.",
                                             "A warning with \"quotes\"."}));
}

// ---- Data sets ------------------------------------------------------------------------------

// The cells that zhost refuses as not finite numbers are the ones the guide names: every
// spelling refused has its form among the guide's (`nan(1)` stands for any letters, digits and
// underscores between the parentheses), and every form named is refused.
TEST(Guide, CellsThatAreNoFiniteNumbersAreTheOnesNamed) {
  const std::string page = read_text_file(kDocs / "zhost.md");
  // The named forms are the backtick spans between the bold phrase and " with `d.csv". If the
  // phrase is missing, from is npos, so to is npos too, and the assertion stops the test.
  const size_t from = page.find("**not finite numbers**");
  const size_t to = page.find(" with `d.csv", from);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> named;
  for (size_t a = page.find('`', from); a < to;) {
    const size_t b = page.find('`', a + 1);
    named.insert(page.substr(a + 1, b - a - 1));
    a = page.find('`', b + 1);
  }
  // Reduces a spelling to the form the guide names: lower case, no sign, and a tail with at least
  // one character after '(' written as "(1)". So "-nan(0x7ff)" becomes "nan(1)" and "-Infinity"
  // becomes "infinity".
  const auto form = [](std::string cell) {
    std::transform(cell.begin(), cell.end(), cell.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (cell[0] == '+' || cell[0] == '-') cell.erase(0, 1);
    const size_t open = cell.find('(');
    if (open != std::string::npos && cell.size() - open > 2) cell = cell.substr(0, open) + "(1)";
    return cell;
  };
  struct cell_case {
    std::string cell;
    bool refused;  // else it is text
  };
  // The refused spellings vary case, sign and parenthesised tail. The others are near misses that
  // must be reported as not a number rather than not a finite number.
  std::vector<cell_case> cells = {
      {"-Infinity", true}, {"+NAN", true},   {"nan(x_9)", true}, {"-nan(0x7ff)", true},
      {"nan(1", false},    {"nan(-1)", false}, {"nan( )", false}, {"infinit", false},
  };
  // Adding each named form as a case checks the other direction: every form the guide names must
  // be refused.
  for (const std::string& n : named) cells.push_back({n, true});
  const fs::path dir = zoq::host::testing::fresh_test_dir("zoq-guide-cells-");
  fs::create_directories(dir / "data");
  // The metadata declares q numeric, so a cell in q that is not read as a number is an error.
  zoq::host::testing::write_text_file(dir / "data/c.meta.csv",
                                      "name,type,length,label,format\nid,numeric,8,,\nq,numeric,8,,\n");
  zoq::host::testing::write_text_file(dir / "c.zab", "proc zab data=c; items q; categories 2; run;");
  for (const auto& c : cells) {
    SCOPED_TRACE(c.cell);
    zoq::host::testing::write_text_file(dir / "data/c.csv", "id,q\n1,1\n2," + c.cell + "\n");
    const std::string cmd = std::string(ZHOST_BINARY) + " " + (dir / "c.zab").string() +
                            " --data " + (dir / "data").string() + " --modules " +
                            ZOQ_MODULES_DIR + " --log " + (dir / "log.txt").string() +
                            " --listing /dev/null 2>/dev/null";
    // Both outcomes are errors, so every run must fail. The wording tells the cases apart: "finite
    // number" for a refused spelling, "number" for the near misses.
    EXPECT_NE(std::system(cmd.c_str()), 0);
    const std::string log = read_text_file(dir / "log.txt");
    const std::string said = "the value '" + c.cell + "' of variable q is not a";
    EXPECT_NE(log.find(said + (c.refused ? " finite number\n" : " number\n")), std::string::npos) << log;
    if (c.refused) {
      EXPECT_EQ(named.count(form(c.cell)), 1u) << "docs/zhost.md does not name it";
    }
  }
  fs::remove_all(dir);
}

// ---- Worked examples ------------------------------------------------------------------------

const fs::path kExamples = kDocs / "examples";

std::vector<fs::path> example_programs() {
  // Going through files_in sorts the list, so the parameterised instances are named and run in the
  // same order each time.
  return files_in(kExamples, {".zab", ".zoq"});
}

struct example_run {
  // Stays -1 when the process did not exit normally, for instance on a signal.
  int status = -1;
  std::string log;
  fs::path data;
};

// Runs one program on a fresh copy of the guide's data sets.
example_run run_example(const fs::path& program) {
  example_run r;
  const fs::path dir = zoq::host::testing::fresh_test_dir("zoq-guide-" + program.stem().string() + "-");
  r.data = dir / "data";
  fs::create_directories(r.data);
  // The program writes its output data sets next to its inputs, so it runs on copies in a fresh
  // directory and the guide's data stay unchanged.
  for (const fs::path& csv : files_in(kExamples / "data", {".csv"}))
    fs::copy_file(csv, r.data / csv.filename());
  const std::string cmd = std::string(ZHOST_BINARY) + " " + program.string() + " --data " +
                          r.data.string() + " --modules " + ZOQ_MODULES_DIR + " --log " +
                          (dir / "log.txt").string() + " --listing " + (dir / "list.txt").string() +
                          " 2>" + (dir / "stderr.txt").string();
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.log = read_text_file(dir / "log.txt");
  const std::string err = read_text_file(dir / "stderr.txt");
  // stderr goes to a file, so a sanitizer or runtime-error report found there fails the test
  // whatever the exit status was.
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << program.filename() << ": " << err;
  return r;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Restarting one past each match counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lines the story of an example on the examples page depends on, with how often the log has
// them: the priors example names its boundary estimates after step 1 and not after step 2.
struct told_line {
  const char* program;
  const char* line;
  size_t times;
};
// A times of 0 requires the line to be absent. The Q3 entry ends in a newline, so it matches only
// that whole line and not a longer line that begins the same way.
const told_line kToldLines[] = {
    {"priors.zab", "Some estimates lie on the boundary of the parameter space", 1},
    {"priors.zab", "        the item-response probabilities of Q3 in class 4\n", 1},
    {"priors.zab", "information matrix could not be inverted", 0},
    {"groups.zab", "WARNING", 0},
    {"covariates.zab", "WARNING", 0},
    {"binary.zab", "WARNING", 0},
    {"weights.zab", "WARNING", 0},
    {"transitions.zoq", "WARNING", 0},
    {"from_classes.zoq", "WARNING", 1},
    {"from_classes.zoq", "WARNING:  The estimation engine was not able to compute standard errors.", 1},
};

class WorkedExample : public ::testing::TestWithParam<fs::path> {};

TEST_P(WorkedExample, RunsWithoutErrorsAndWritesItsDataSets) {
  const fs::path program = GetParam();
  // The statements only: the comments talk about data sets too.
  const std::string text =
      std::regex_replace(read_text_file(program), std::regex(R"(/\*[^*]*\*+([^/*][^*]*\*+)*/)"), " ");
  const example_run r = run_example(program);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.log.find("ERROR"), std::string::npos) << r.log;
  // Each PROC at the start of a line, plus one if the text opens with PROC, is a step that must
  // log its own "ended with return code 0.".
  const size_t steps = count(upper(text), "\nPROC ") + (upper(text).rfind("PROC ", 0) == 0);
  ASSERT_GE(steps, 1u);
  EXPECT_EQ(count(r.log, "ended with return code 0."), steps) << r.log;
  // Every output data set the program names was written.
  const std::regex output(R"(\bout(param|est|post|stderr|seeds|covb)\s*=\s*(\w+))",
                          std::regex::icase);
  const std::string layout_page = read_text_file(kDocs / "start-and-restrict.md");
  for (std::sregex_iterator m(text.begin(), text.end(), output), end; m != end; ++m) {
    std::string name = (*m)[2];
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The file is looked for under the lower-cased name the program gives: "OUTEST=Est" is checked
    // as est.csv.
    EXPECT_TRUE(fs::exists(r.data / (name + ".csv"))) << name;
    // Every PARAM value OUTPARAM= writes is named, as written, where the layout is described.
    if (upper((*m)[1]) != "PARAM") continue;
    std::istringstream rows(read_text_file(r.data / (name + ".csv")));
    std::string row;
    // This first getline skips the header. Each row's PARAM is its first cell, or the whole row if
    // it has no comma.
    std::getline(rows, row);
    while (std::getline(rows, row)) {
      const std::string param = row.substr(0, row.find(','));
      EXPECT_NE(layout_page.find("`" + param + "`"), std::string::npos)
          << name << ": PARAM " << param << " is not in docs/start-and-restrict.md";
    }
  }
  for (const told_line& t : kToldLines) {
    if (program.filename() == t.program) {
      EXPECT_EQ(count(r.log, t.line), t.times) << t.line << "\n" << r.log;
    }
  }
  // This is reached only if no ASSERT stopped the test earlier, so a failed run leaves its files
  // in place.
  fs::remove_all(r.data.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Guide, WorkedExample, ::testing::ValuesIn(example_programs()),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                           // gtest allows only letters, digits and '_' in parameter names, so
                           // "from_classes.zoq" becomes "from_classes_zoq". substr(1) drops the
                           // extension's dot, which is always present because only .zab and .zoq
                           // files are listed.
                           std::string name = info.param.stem().string() + "_" +
                                              info.param.extension().string().substr(1);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(Guide, EveryExampleProgramIsShownOnTheExamplesPage) {
  const std::string page = read_text_file(kDocs / "examples.md");
  ASSERT_FALSE(page.empty());
  const std::vector<fs::path> programs = example_programs();
  ASSERT_GE(programs.size(), 7u);
  for (const fs::path& p : programs)
    EXPECT_NE(page.find("(examples/" + p.filename().string() + ")"), std::string::npos)
        << p.filename() << " is not linked from docs/examples.md";
}

}  // namespace
