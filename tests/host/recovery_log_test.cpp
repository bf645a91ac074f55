// What a roll-back found reaches the log before the journal goes, so that a run cut right after
// the journal's removal has still said it: the journal is the only other record of a data set
// left as it stands.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/session.h"
#include "tests/host/commit_fixture.h"
#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostCommit;
using zoq::host::testing::read_text_file;
using zoq::host::testing::write_text_file;
namespace fs = std::filesystem;

// What the writer was given, and whether the journal stood each time.
struct written {
  fs::path journal;
  std::vector<std::string> lines;
  std::vector<bool> journal_stood;
};

void record(void* context, const directory_notes& notes) {
  auto* w = static_cast<written*>(context);
  for (const auto& n : notes) w->lines.push_back(n.line);
  w->journal_stood.push_back(fs::exists(w->journal));
}

class HostRecoveryLog : public HostCommit {
 protected:
  void TearDown() override {
    set_notes_writer(nullptr, nullptr);
    HostCommit::TearDown();
  }
  // A and B of 2 variables, and a commit of A (3) and B (5) over them cut at its second rename,
  // whose journal `edit` then changes.
  void cut(const std::function<std::string(std::string)>& edit) {
    write_set("a", 2, 1);
    write_set("b", 2, 1);
    cut_commit(2, false);
    const fs::path j = dir_ / ".zhost-journal";
    write_text_file(j, edit(read_text_file(j)));
  }
};

// Every way in which a run meets the journal: a read, the start-up sweep and a commit. The writer
// gets the lines in the log's order while the journal still stands, once; they leave the caller's
// notes, so that they are not logged twice; and the journal is gone afterwards.
TEST_F(HostRecoveryLog, WhatARollBackFoundIsWrittenBeforeTheJournalGoes) {
  const std::string void_line =
      "WARNING: Line 1 of " + (dir_ / ".zhost-journal").string() +
      " is no line of a commit journal; it is ignored.";
  const std::string left_a =
      "WARNING: The journal of an unfinished commit of an earlier run cannot tell what the commit "
      "did to the data set A; A is left as it stands, and files it may have had before that "
      "commit are kept as ";
  const struct {
    const char* what;
    std::function<std::string(std::string)> edit;
    std::vector<std::string> lines;  // the last one: its start, before the names of the kept files
  } journals[] = {
      {"as the commit left it", [](std::string j) { return j; },
       {"NOTE: An unfinished commit of an earlier run was rolled back: A, B are as they were "
        "before it."}},
      {"its first line void",
       [](std::string j) { return j.replace(j.find('#'), 2, "#g"); },
       {void_line, "NOTE: An unfinished commit of an earlier run was rolled back: B is as it was "
                   "before it.", left_a}},
  };
  const struct {
    const char* what;
    std::function<void()> meet;
  } routes[] = {
      {"read", [this] { static_cast<void>(contents("b")); }},
      {"sweep", [this] { sweep(); }},
      {"commit",
       [this] {
         table_writer c;
         make("c", 1, 3, c);
         EXPECT_EQ(c.commit(&notes_).text(), "");
       }},
  };
  for (const auto& j : journals)
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(j.what) + ", " + r.what);
      for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
      cut(j.edit);
      written w{dir_ / ".zhost-journal", {}, {}};
      set_notes_writer(record, &w);
      r.meet();
      set_notes_writer(nullptr, nullptr);
      EXPECT_EQ(w.journal_stood, std::vector<bool>{true});
      ASSERT_EQ(w.lines.size(), j.lines.size());
      for (size_t k = 0; k + 1 < j.lines.size(); ++k) EXPECT_EQ(w.lines[k], j.lines[k]);
      EXPECT_EQ(w.lines.back().rfind(j.lines.back(), 0), 0u) << w.lines.back();
      EXPECT_TRUE(notes_.empty());
      EXPECT_FALSE(fs::exists(dir_ / ".zhost-journal"));
    }
}

// A run's session writes them through to the log's file, however the log is buffered.
TEST_F(HostRecoveryLog, SessionWritesThemThroughToTheLog) {
  cut([](std::string j) { return j; });
  const fs::path log_path = dir_.string() + "-log.txt";
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(std::setvbuf(log, nullptr, _IOFBF, 1 << 16), 0);
  std::FILE* listing = std::fopen("/dev/null", "w");
  {
    host_config config;
    config.data_dir = dir_;
    config.log = log;
    config.listing = listing;
    const session run(config);
    sweep();
    EXPECT_EQ(read_text_file(log_path),
              "NOTE: An unfinished commit of an earlier run was rolled back: A, B are as they were "
              "before it.\n");
    EXPECT_TRUE(notes_.empty());
  }
  std::fclose(log);
  std::fclose(listing);
  fs::remove(log_path);
}

}  // namespace
