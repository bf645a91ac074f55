// Runs the zhost binary on program files with a procedure module built for these tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "host/names.h"
#include "tests/host/test_dir.h"

namespace {

namespace fs = std::filesystem;

class ZhostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zoq::host::testing::fresh_test_dir("zhost-run-");
    fs::create_directories(dir_ / "data");
    write("data/scores.csv", "id,name,q1,q2,q3\n1,Ann,1.5,2,\n2,\"Bo, Jr\",3,4,5\n3,Cy,,1,1\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& file, const std::string& text) {
    zoq::host::testing::write_text_file(dir_ / file, text);
  }
  std::string read(const std::string& file) const {
    return zoq::host::testing::read_text_file(dir_ / file);
  }
  // Runs zhost on a program; returns its exit status (128 + the signal that ended it).
  int run(const std::string& program, const std::string& extra = "",
          const std::string& modules = ZHOST_MODULES_DIR) {
    return run_with(program, "--modules " + modules + " --log " + (dir_ / "log.txt").string() +
                                 " --listing " + (dir_ / "list.txt").string() + " " + extra);
  }
  int run_with(const std::string& program, const std::string& options) {
    write("prog.txt", program);
    const std::string cmd = "cd " + dir_.string() + " && " + ZHOST_BINARY + " prog.txt --data " +
                            (dir_ / "data").string() + " " + options + " 2>" +
                            (dir_ / "stderr.txt").string();
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : -1;
  }
  std::vector<std::string> data_files() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    return left;
  }
  fs::path dir_;
};

TEST_F(ZhostRun, StepReadsLogsPrintsAndWrites) {
  ASSERT_EQ(run("* sums of the answers;\n"
                "proc zfake data=scores out=Result;\n"
                "  id id name; var q1-q3; method ml;\n"
                "run;\n"),
            0)
      << read("stderr.txt");
  EXPECT_EQ(read("log.txt"),
            " *** PROC ZFAKE ***\n"
            "NOTE:  3 observations read with method ml      .\n"
            "NOTE: The data set RESULT has 3 observations and 7 variables.\n"
            "NOTE: PROC ZFAKE ended with return code 0.\n");
  EXPECT_EQ(read("list.txt"),
            "         Fake Summary\n"
            "\n"
            "Sum of q1:               4.5000\n"
            "Sum of q2:               7.0000\n"
            "Sum of q3:               6.0000\n");
  // The ID variables keep their input types; missing numbers are empty cells.
  EXPECT_EQ(read("data/result.csv"),
            "id,name,q1,q2,q3,TOTAL,KIND\n"
            "1,Ann,1.5,2,,,ROW\n"
            "2,\"Bo, Jr\",3,4,5,12,ROW\n"
            "3,Cy,,1,1,,ROW\n");
  EXPECT_EQ(read("data/result.meta.csv"),
            "name,type,length,label,format\n"
            "id,numeric,8,,\n"
            "name,character,6,,\n"
            "q1,numeric,8,,\n"
            "q2,numeric,8,,\n"
            "q3,numeric,8,,\n"
            "TOTAL,numeric,8,Row total,12.4\n"
            "KIND,character,6,,\n");
}

TEST_F(ZhostRun, OptionContextReachesTheModule) {
  ASSERT_EQ(run("PROC ZFAKE DATA=scores NOPRINT; VAR q1; NCLASS 4; LEVELS 2.5 TO 4 BY 0.5;\n"
                "  NAMES grp1-grp3;\nRUN;"),
            0);
  EXPECT_NE(read("log.txt").find("NOTE: NCLASS=4 LEVELS=4 first=2.5 NAMES=3 first=grp1     Q2=0,4 cmp=0\n"),
            std::string::npos)
      << read("log.txt");
}

TEST_F(ZhostRun, OutputOfOneStepIsTheDefaultInputOfTheNext) {
  ASSERT_EQ(run("PROC ZFAKE DATA=scores OUT=first NOPRINT; VAR q2 q3; RUN;\n"
                "PROC ZFAKE NOPRINT; VAR total; RUN;\n"),
            0)
      << read("log.txt");
  EXPECT_NE(read("log.txt").find("NOTE:  3 observations read"), std::string::npos);
  EXPECT_EQ(read("list.txt"), "");
}

TEST_F(ZhostRun, ParseErrorEndsTheStepAndOthersStillRun) {
  EXPECT_EQ(run("PROC ZFAKE DATA=scores;\n  VAR q1 name;\nRUN;\n"
                "PROC ZFAKE DATA=scores NOPRINT; VAR q1; RUN;\n"),
            1);
  const std::string log = read("log.txt");
  EXPECT_EQ(log,
            "ERROR: Line 2, column 10: variable name is character; this statement needs numeric "
            "variables\n"
            "NOTE: PROC ZFAKE ended with return code 3000.\n"
            " *** PROC ZFAKE ***\n"
            "NOTE:  3 observations read with method EM      .\n"
            "NOTE: PROC ZFAKE ended with return code 0.\n");
}

TEST_F(ZhostRun, FailedStepLeavesNoDataSet) {
  EXPECT_EQ(run("PROC ZFAKE DATA=scores OUT=partial NOPRINT; VAR q1; STOP; RUN;"), 1);
  EXPECT_NE(read("log.txt").find("ERROR: Stopped on request.\n"
                                 "NOTE: PROC ZFAKE ended with return code 3000.\n"),
            std::string::npos);
  EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
}

// One output that cannot be committed (a directory stands in its place) keeps the step's other
// outputs from replacing anything.
TEST_F(ZhostRun, OutputsOfAStepAreCommittedTogetherOrNotAtAll) {
  write("data/good.csv", "old\n1\n");
  fs::create_directories(dir_ / "data" / "bad.csv" / "in_the_way");
  EXPECT_EQ(run("PROC ZFAKE DATA=scores OUT=good OUT2=bad NOPRINT; VAR q1; RUN;"), 1);
  const std::string log = read("log.txt");
  EXPECT_NE(log.find("ERROR: Data sets GOOD, BAD cannot be written: "), std::string::npos) << log;
  EXPECT_NE(log.find("NOTE: The data set GOOD has not been replaced; it is left as it was.\n"
                     "NOTE: PROC ZFAKE ended with return code 3000.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(read("data/good.csv"), "old\n1\n");
  EXPECT_EQ(data_files(), (std::vector<std::string>{"bad.csv", "good.csv", "scores.csv"}));
  // Once both can be written, both are, and the log says which replaced a data set.
  fs::remove_all(dir_ / "data" / "bad.csv");
  EXPECT_EQ(run("PROC ZFAKE DATA=scores OUT=good OUT2=bad NOPRINT; VAR q1; RUN;"), 0);
  EXPECT_NE(read("log.txt").find("NOTE: The data set GOOD has 3 observations and 3 variables.\n"
                                 "NOTE: The data set GOOD replaces an earlier data set of that name.\n"
                                 "NOTE: The data set BAD has 3 observations and 3 variables.\n"
                                 "NOTE: PROC ZFAKE ended with return code 0.\n"),
            std::string::npos)
      << read("log.txt");
}

TEST_F(ZhostRun, OutputsOfOneNameAreRefusedAndAReplacedInputIsNoted) {
  EXPECT_EQ(run("PROC ZFAKE DATA=scores OUT=res OUT2=Res NOPRINT; VAR q1; RUN;"), 1);
  EXPECT_EQ(read("log.txt"),
            "ERROR: Line 1, column 37: data set RES is already the output of OUT=; each output "
            "of a step needs its own name\n"
            "NOTE: PROC ZFAKE ended with return code 3000.\n");
  EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
  EXPECT_EQ(run("PROC ZFAKE DATA=scores OUT=Scores NOPRINT; VAR q1; RUN;"), 0);
  EXPECT_NE(read("log.txt").find("NOTE: The data set SCORES has 3 observations and 3 variables.\n"
                                 "NOTE: The data set SCORES replaces the input data set of that "
                                 "name that this step read.\n"
                                 "WARNING: Variables of the input that SCORES does not hold are "
                                 "lost: id name q2 q3.\n"),
            std::string::npos)
      << read("log.txt");
}

// A slip on the command line must not truncate a data set, nor let an output replace the log.
TEST_F(ZhostRun, LogAndListingThatNameADataSetFileAreRefused) {
  const std::string scores = read("data/scores.csv");
  fs::create_symlink(dir_ / "data" / "scores.csv", dir_ / "link.txt");
  fs::create_hard_link(dir_ / "data" / "scores.csv", dir_ / "second.txt");
  const struct {
    const char* options;
    const char* message;
  } cases[] = {
      {"--listing data/scores.csv", "zhost: the listing file data/scores.csv is a data set file of the data directory"},
      {"--log data/x.csv", "zhost: the log file data/x.csv is a data set file of the data directory"},
      {"--log data/scores.meta.csv", "zhost: the log file data/scores.meta.csv is a data set file of the data directory"},
      {"--log data/../data/Y.CSV", "zhost: the log file data/../data/Y.CSV is a data set file of the data directory"},
      {"--listing link.txt", "zhost: the listing file link.txt is a data set file of the data directory"},
      {"--log second.txt", "zhost: the log file second.txt is a data set file of the data directory"},
      {"--log out.txt --listing ./out.txt", "zhost: the log file and the listing file are the same file out.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(run_with("PROC ZFAKE DATA=scores OUT=x NOPRINT; VAR q1; RUN;",
                       std::string("--modules ") + ZHOST_MODULES_DIR + " " + c.options),
              2);
    EXPECT_EQ(read("stderr.txt"), std::string(c.message) + "\n");
    EXPECT_EQ(read("data/scores.csv"), scores);
    EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
    EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
  }
}

// Two names of one regular file would have the log and the listing write over each other;
// devices and pipes take both.
TEST_F(ZhostRun, LogAndListingShareAFileOnlyWhereItIsNoRegularFile) {
  write("prog.txt", "PROC ZFAKE DATA=scores; VAR q1; RUN;");
  write("out.txt", "");
  fs::create_symlink(dir_ / "out.txt", dir_ / "link.txt");
  const struct {
    const char* options;
    bool stdout_to_pipe;  // else to a regular file
    const char* refusal;  // empty: runs
  } cases[] = {
      {"--log /dev/null --listing /dev/null", true, ""},
      {"--log /dev/stdout --listing /dev/stdout", true, ""},
      {"--log /dev/stdout --listing /dev/stdout", false, "the same file /dev/stdout"},
      {"--log link.txt --listing out.txt", true, "the same file link.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.stdout_to_pipe ? " | cat" : " > std.txt"));
    const std::string zhost = std::string(ZHOST_BINARY) + " prog.txt --data data --modules " +
                              ZHOST_MODULES_DIR + " " + c.options + " 2>stderr.txt";
    const std::string cmd = "cd " + dir_.string() + " && " +
                            (c.stdout_to_pipe ? "{ " + zhost + "; echo $? >rc.txt; } | cat >std.txt"
                                              : zhost + " >std.txt; echo $? >rc.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    if (*c.refusal != 0) {
      EXPECT_EQ(read("rc.txt"), "2\n");
      EXPECT_EQ(read("stderr.txt"),
                "zhost: the log file and the listing file are " + std::string(c.refusal) + "\n");
      EXPECT_EQ(read("out.txt"), "");
      continue;
    }
    EXPECT_EQ(read("rc.txt"), "0\n") << read("stderr.txt");
    // Through a pipe both arrive whole; /dev/null takes both.
    const std::string shown = read("std.txt");
    const bool to_stdout = std::string(c.options).find("stdout") != std::string::npos;
    EXPECT_EQ(shown.find("NOTE: PROC ZFAKE ended with return code 0.") != std::string::npos, to_stdout) << shown;
    EXPECT_EQ(shown.find("Sum of q1:               4.5000") != std::string::npos, to_stdout) << shown;
  }
}

TEST_F(ZhostRun, SignalsRemoveTemporaryFilesAndStaleOnesAreSwept) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(run("PROC ZFAKE DATA=scores OUT=res OUT2=two NOPRINT; VAR q1; SIGNAL " +
                  std::to_string(sig) + "; RUN;"),
              128 + sig);
    EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
  }
  // Files no writer holds go when they are older than the run; a file its writer holds locked
  // (this process, whatever the process id in its name), a newer file and files that are not
  // zhost's stay.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
  const auto now = fs::file_time_type::clock::now();
  const struct {
    std::string name;
    fs::file_time_type when;
    bool stays;
  } files[] = {
      {".p.csv.Ab12Cd", now - std::chrono::hours(1), false},
      {".p.csv.zhost-" + dead + "-Ab12Cd", now - std::chrono::hours(1), false},
      {".p.meta.csv.zhost-" + dead + "-Xy34Zw.old", now - std::chrono::hours(1), false},
      {".journal.zhost-" + dead + "-Qq12Rr", now - std::chrono::hours(1), false},
      {".q.csv.zhost-" + dead + "-Ab12Cd", now + std::chrono::hours(1), true},
      {".q.csv.zhost-" + alive + "-Ab12Cd", now - std::chrono::hours(1), true},
      {".notes.txt", now - std::chrono::hours(1), true},
  };
  std::vector<std::string> staying = {"scores.csv"};
  for (const auto& f : files) {
    write("data/" + f.name, "x\n");
    fs::last_write_time(dir_ / "data" / f.name, f.when);
    if (f.stays) staying.push_back(f.name);
  }
  std::sort(staying.begin(), staying.end());
  const int held = ::open((dir_ / "data" / files[5].name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(run("PROC ZFAKE DATA=scores NOPRINT; VAR q1; RUN;"), 0);
  ::close(held);
  EXPECT_EQ(data_files(), staying);
  EXPECT_NE(read("log.txt").find("NOTE: 4 temporary files left by earlier runs were removed from "
                                 "the data directory.\n"),
            std::string::npos)
      << read("log.txt");
}

// Every line a step logged is in the log when a signal ends the run in the middle of the step:
// SIGKILL too, which leaves the process no moment to write anything.
TEST_F(ZhostRun, LogKeepsTheLinesOfAStepThatASignalEnds) {
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(run("PROC ZFAKE DATA=scores NOPRINT; VAR q1; RUN;\n"
                  "PROC ZFAKE DATA=scores OUT=res NOPRINT; VAR q1 q2; METHOD cut; SIGNAL " +
                  std::to_string(sig) + "; RUN;"),
              128 + sig);
    EXPECT_EQ(read("log.txt"),
              " *** PROC ZFAKE ***\n"
              "NOTE:  3 observations read with method EM      .\n"
              "NOTE: PROC ZFAKE ended with return code 0.\n"
              " *** PROC ZFAKE ***\n"
              "NOTE:  3 observations read with method cut     .\n");
  }
}

// A library that ends the process in the middle of a step, as the OpenMP runtime does when the
// memory or the threads of a team cannot be had, leaves the step's ERROR and return code in the
// log, and the run's status is a failed step's whatever the library's. Nothing of the step is
// written, its temporaries go, and the steps after it do not run.
TEST_F(ZhostRun, StepThatALibraryEndsIsLoggedAsFailed) {
  for (const int status : {0, 1, 3}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(run("PROC ZFAKE DATA=scores NOPRINT; VAR q1; RUN;\n"
                  "PROC ZFAKE DATA=scores OUT=res OUT2=two; VAR q2; EXIT " +
                  std::to_string(status) + "; RUN;\n"
                  "PROC ZFAKE DATA=scores OUT=after NOPRINT; VAR q1; RUN;"),
              1);
    EXPECT_EQ(read("log.txt"),
              " *** PROC ZFAKE ***\n"
              "NOTE:  3 observations read with method EM      .\n"
              "NOTE: PROC ZFAKE ended with return code 0.\n"
              " *** PROC ZFAKE ***\n"
              "NOTE:  3 observations read with method EM      .\n"
              "ERROR: PROC ZFAKE was ended by the OpenMP runtime, or another library that it uses, "
              "before it could finish; the library's own message is on standard error.\n"
              "NOTE: PROC ZFAKE ended with return code 3000.\n");
    EXPECT_NE(read("list.txt").find("Sum of q2:               7.0000"), std::string::npos)
        << read("list.txt");
    EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
  }
}

// A pipe, a directory or a socket under the name of a data set or of its sidecar is refused at
// once, not read without its sidecar. The name is opened under the directory's lock, so a wait
// there for a pipe's writer would hold up every later run of the directory: a second run, reading
// another data set, ends too. Both runs are bounded, should the wait come back.
TEST_F(ZhostRun, DataSetFileThatIsNoRegularFileIsRefusedAtOnce) {
  const struct {
    const char* file;
    mode_t type;
    const char* data;
  } cases[] = {
      {"f.csv", S_IFIFO, "f"},          {"scores.meta.csv", S_IFIFO, "scores"},
      {"f.csv", S_IFDIR, "f"},          {"scores.meta.csv", S_IFSOCK, "scores"},
      {"f.csv", S_IFSOCK, "f"},
  };
  write("data/other.csv", "q1\n1\n2\n");
  write("a.txt", "");
  write("b.txt", "PROC ZFAKE DATA=other OUT=res NOPRINT; VAR q1; RUN;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path at = dir_ / "data" / c.file;
    if (c.type == S_IFDIR) fs::create_directory(at);
    else ASSERT_EQ(::mknod(at.c_str(), c.type | 0600, 0), 0);
    write("a.txt", std::string("PROC ZFAKE DATA=") + c.data + "; VAR q1; RUN;");
    const std::string zhost = std::string("timeout -s KILL 60 ") + ZHOST_BINARY + " --modules " +
                              ZHOST_MODULES_DIR + " --data data --listing /dev/null ";
    const std::string cmd = "cd " + dir_.string() + " && (" + zhost + "a.txt --log a.log & " +
                            "sleep 0.5; " + zhost + "b.txt --log b.log; echo $? >b.rc; wait $!; " +
                            "echo $? >a.rc) 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read("a.rc"), "1\n");
    EXPECT_NE(read("a.log").find("ERROR: Line 1, column 17: data set " + zoq::host::upper(c.data) +
                                 " cannot be read: " + at.string() + " is not a regular file\n"),
              std::string::npos)
        << read("a.log");
    EXPECT_EQ(read("b.rc"), "0\n") << read("b.log");
    fs::remove(at);
  }
}

// A pipe, a directory, a symbolic link (here to a file of journal lines elsewhere) or a file larger
// than any journal at the name of the commit journal is no journal: no commit leaves one. The run is not held by it (a pipe would wait for a writer with
// the directory's lock held, a file of GBs take minutes and its size in memory to read): it reads
// the data sets as they stand, says once what it found, and writes nothing over it. The run is
// bounded, should the wait come back. (HostCommit.JournalLargerThanAnyIsNotRead takes one of GBs.)
TEST_F(ZhostRun, JournalThatIsNoJournalIsLeftAndNotWaitedOn) {
  const fs::path journal = dir_ / "data" / ".zhost-journal";
  constexpr uintmax_t kLarge = uintmax_t{2} << 20;
  const struct {
    fs::file_type type;
    std::string what;
  } cases[] = {
      {fs::file_type::fifo, " is not a regular file"},
      {fs::file_type::directory, " is not a regular file"},
      {fs::file_type::symlink, " is not a regular file"},
      {fs::file_type::regular, " is no commit journal: it holds " + std::to_string(kLarge) +
                                   " bytes, where a journal holds a few lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.type == fs::file_type::fifo) ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    else if (c.type == fs::file_type::directory) fs::create_directory(journal);
    else if (c.type == fs::file_type::symlink) {
      write("elsewhere", "scores.csv\t-\n");
      fs::create_symlink(dir_ / "elsewhere", journal);
    } else {
      write("data/.zhost-journal", "");
      fs::resize_file(journal, kLarge);
    }
    write("prog.txt", "PROC ZFAKE DATA=scores NOPRINT; VAR q1; RUN;\n"
                      "PROC ZFAKE DATA=scores OUT=res NOPRINT; VAR q1; RUN;\n");
    const std::string cmd = "cd " + dir_.string() + " && timeout -s KILL 60 " + ZHOST_BINARY +
                            " prog.txt --modules " + ZHOST_MODULES_DIR +
                            " --data data --log log.txt --listing /dev/null 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
    EXPECT_EQ(read("log.txt"),
              "WARNING: " + journal.string() + c.what + "; it is left as it stands, "
              "and no step can write to the data directory until it is removed.\n"
              " *** PROC ZFAKE ***\n"
              "NOTE:  3 observations read with method EM      .\n"
              "NOTE: PROC ZFAKE ended with return code 0.\n"
              " *** PROC ZFAKE ***\n"
              "NOTE:  3 observations read with method EM      .\n"
              "ERROR: Data set RES cannot be written: " + journal.string() + c.what + "\n"
              "NOTE: PROC ZFAKE ended with return code 3000.\n");
    EXPECT_EQ(data_files(), (std::vector<std::string>{".zhost-journal", "scores.csv"}));
    EXPECT_EQ(fs::symlink_status(journal).type(), c.type);
    if (c.type == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(journal), kLarge);
    }
    if (c.type == fs::file_type::symlink) {
      EXPECT_EQ(read("elsewhere"), "scores.csv\t-\n");
    }
    fs::remove(journal);
  }
}

TEST_F(ZhostRun, WholeNumbersAreWrittenInTheirPlainDigits) {
  write("data/ids.csv", "id,q\n100000,1\n200000,0.1\n9007199254740993,1e22\n");
  ASSERT_EQ(run("PROC ZFAKE DATA=ids OUT=post NOPRINT; ID id; VAR q; RUN;"), 0) << read("log.txt");
  EXPECT_EQ(read("data/post.csv"),
            "id,q,TOTAL,KIND\n"
            "100000,1,1,ROW\n"
            "200000,0.1,0.1,ROW\n"
            "9007199254740992,1e+22,1e+22,ROW\n");
}

// A cell that is no number where a number is needed is reported with its data set, row,
// variable and text.
TEST_F(ZhostRun, BadCellsAreReportedWhereTheyStand) {
  const struct {
    const char* cell;
    const char* log;
  } cases[] = {
      {"n/a", "ERROR: Line 1, column 28: variable q1 is character; this statement needs numeric "
              "variables (observation 2 of data set CELLS has 'n/a')\n"},
      {"1e400", "ERROR: Line 1, column 17: cells.csv, observation 2: the value '1e400' of variable q1 is "
                "not a finite number\n"},
      {"inf", "ERROR: Line 1, column 17: cells.csv, observation 2: the value 'inf' of variable q1 is not a "
              "finite number\n"},
      {"NaN", "ERROR: Line 1, column 17: cells.csv, observation 2: the value 'NaN' of variable q1 is not a "
              "finite number\n"},
      {"1e-400", "NOTE:  3 observations read with method EM      .\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    write("data/cells.csv", std::string("id,q1\n1,2\n2,") + c.cell + "\n3,4\n");
    run("PROC ZFAKE DATA=cells; VAR q1; RUN;");
    EXPECT_NE(read("log.txt").find(c.log), std::string::npos) << read("log.txt");
  }
  // The sum shows that 1e-400 was read as zero.
  EXPECT_NE(read("list.txt").find("Sum of q1:               6.0000"), std::string::npos);
}

TEST_F(ZhostRun, ReturnCodeOfTheModuleAndMissingData) {
  // No data set made yet and no DATA=: whatever the statements name, the module sees an empty
  // input and ends with 1012; syntax is still checked.
  for (const char* program : {"PROC ZFAKE NOPRINT; RUN;", "PROC ZFAKE; VAR a; RUN;",
                              "PROC ZFAKE; ID a b--c x1-x3 p: _all_; VAR z; WEIGHT w; RUN;"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(run(program), 1);
    EXPECT_EQ(read("log.txt"), " *** PROC ZFAKE ***\n"
                               "ERROR:  There was a problem with reading the data.\n"
                               "NOTE: PROC ZFAKE ended with return code 1012.\n");
  }
  EXPECT_EQ(run("PROC ZFAKE; VAR x3-x1; RUN;"), 1);
  EXPECT_NE(read("log.txt").find("ERROR: Line 1, column 20: the range x3-x1 runs backwards"),
            std::string::npos)
      << read("log.txt");
}

TEST_F(ZhostRun, ModulesAreFoundOnlyByPlainNameInTheModulesDirectory) {
  // A module beside the data, reached by a relative path, is never loaded.
  fs::copy_file(fs::path(ZHOST_MODULES_DIR) / "libzfake.so", dir_ / "data" / "libzevil.so");
  EXPECT_EQ(run("PROC ZEVIL; RUN;"), 1);
  EXPECT_NE(read("log.txt").find("ERROR: Line 1, column 1: procedure ZEVIL was not found"),
            std::string::npos);
  // A link in the modules directory pointing elsewhere is refused too.
  fs::create_directories(dir_ / "mods");
  fs::create_symlink(dir_ / "data" / "libzevil.so", dir_ / "mods" / "libzevil.so");
  EXPECT_EQ(run("PROC ZEVIL; RUN;", "", (dir_ / "mods").string()), 1);
  EXPECT_NE(read("log.txt").find("lies outside the modules directory"), std::string::npos);
  EXPECT_EQ(run("PROC ../zfake; RUN;"), 1);
  EXPECT_NE(read("log.txt").find("ERROR: Line 1, column 1: PROC must be followed by a procedure name"),
            std::string::npos);
}

// A module that cannot be had fails its step with the place of its PROC statement and the
// reason, and the steps after it still run.
TEST_F(ZhostRun, ModulesThatCannotBeLoadedFailTheirStepWhereItStands) {
  fs::create_directories(dir_ / "mods");
  write("mods/libznot.so", "not a shared object\n");
  fs::create_symlink("libzloop.so", dir_ / "mods" / "libzloop.so");
  const struct {
    const char* program;
    std::string modules;
    std::string error;  // the start of the log's first line
  } cases[] = {
      {"\n  PROC ZNOT; RUN;", (dir_ / "nowhere").string(),
       "ERROR: Line 2, column 3: the modules directory " + (dir_ / "nowhere").string() +
           " cannot be reached: " + std::strerror(ENOENT) + "\n"},
      // A name that cannot be looked at is no missing module.
      {"PROC ZLOOP; RUN;", (dir_ / "mods").string(),
       "ERROR: Line 1, column 1: module " + (fs::canonical(dir_ / "mods") / "libzloop.so").string() +
           " cannot be reached: " + std::strerror(ELOOP) + "\n"},
      {"PROC ZNOT; RUN;", (dir_ / "mods").string(),
       "ERROR: Line 1, column 1: module " + fs::canonical(dir_ / "mods" / "libznot.so").string() +
           " cannot be loaded: "},
      {"PROC ZNONE; RUN;", (dir_ / "mods").string(),
       "ERROR: Line 1, column 1: procedure ZNONE was not found (no " +
           (fs::canonical(dir_ / "mods") / "libznone.so").string() + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(std::string(c.program) + "\nPROC ZLAST; RUN;", "", c.modules), 1);
    const std::string log = read("log.txt");
    EXPECT_EQ(log.substr(0, c.error.size()), c.error);
    EXPECT_NE(log.find("NOTE: PROC ZLAST ended with return code 3000.\n"), std::string::npos) << log;
  }
  // A module whose loading failed is not loaded again in the same run: the loader may have kept
  // part of the failed load, which the module's next step would not survive.
  EXPECT_EQ(run("PROC ZNOT; RUN; PROC ZNOT; RUN;", "", (dir_ / "mods").string()), 1);
  const std::string log = read("log.txt");
  const std::string module = fs::canonical(dir_ / "mods" / "libznot.so").string();
  EXPECT_NE(log.find("ERROR: Line 1, column 17: module " + module + " is not loaded again: its "
                     "loading failed earlier in this run (" + module),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("), and a module whose loading failed cannot run safely in the same run; run "
                     "the program again\nNOTE: PROC ZNOT ended with return code 3000.\n"),
            std::string::npos)
      << log;
}

TEST_F(ZhostRun, HostFailuresExitWithTwo) {
  const std::string cmd = std::string(ZHOST_BINARY) + " " + (dir_ / "absent.txt").string() +
                          " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  // A data directory that cannot be looked at says why, not that it does not exist.
  fs::create_symlink("loop", dir_ / "loop");
  write("prog.txt", "RUN;");
  const std::string looped = std::string(ZHOST_BINARY) + " " + (dir_ / "prog.txt").string() +
                             " --data " + (dir_ / "loop").string() + " 2>" +
                             (dir_ / "stderr.txt").string();
  EXPECT_EQ(WEXITSTATUS(std::system(looped.c_str())), 2);
  EXPECT_EQ(read("stderr.txt"), "zhost: the data directory " + (dir_ / "loop").string() +
                                    " cannot be reached: " + std::strerror(ELOOP) + "\n");
  EXPECT_EQ(run("RUN;", "--pagesize 3"), 2);
  // Counts are decimal digits only.
  for (const char* count : {"0x10", "+-20", "1e2", "20.0"}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(run("RUN;", std::string("--pagesize ") + count), 2);
    EXPECT_EQ(read("stderr.txt").rfind(std::string("--pagesize: Value ") + count +
                                       " is not a whole number in decimal digits\n", 0),
              0u)
        << read("stderr.txt");
  }
}

// The data directory is opened once, following a link at its name only where no other user could
// have put it there: another user's link in a directory others may write is refused, as it would
// lead the run's outputs into a directory of theirs or over other data sets; this user's own link
// is followed.
TEST_F(ZhostRun, AnotherUsersLinkAsTheDataDirectoryIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink(dir_ / "data", dir_ / "theirs");
  ASSERT_EQ(::lchown((dir_ / "theirs").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir_ / "data", dir_ / "mine");
  write("prog.txt", "PROC ZFAKE DATA=scores OUT=res NOPRINT; VAR q1; RUN;");
  const auto zhost = [&](const std::string& data) {
    const std::string cmd = "cd " + dir_.string() + " && " + ZHOST_BINARY +
                            " prog.txt --modules " + ZHOST_MODULES_DIR + " --data " + data +
                            " --log log.txt --listing /dev/null 2>stderr.txt";
    return WEXITSTATUS(std::system(cmd.c_str()));
  };
  EXPECT_EQ(zhost("theirs"), 2);
  EXPECT_EQ(read("stderr.txt"), "zhost: the data directory theirs is a symbolic link of another "
                                "user in a directory that other users may write; it is not "
                                "followed\n");
  EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
  EXPECT_EQ(zhost("mine"), 0) << read("stderr.txt");
  EXPECT_EQ(data_files(), (std::vector<std::string>{"res.csv", "res.meta.csv", "scores.csv"}));
}

// Runs side by side in a data directory their user may write and search but not read (0300):
// none can lock it, so none reads or writes there unlocked; each says why and ends 1, and what a
// run wrote there while it could be read stays as it was. The runs are of an unprivileged user
// (children that drop their privileges where the test runs privileged), for whom alone the
// directory's mode holds.
TEST_F(ZhostRun, RunsAtOnceInADirectoryThatMayNotBeReadNeitherReadNorWrite) {
  const bool privileged = ::geteuid() == 0;
  zoq::host::testing::reachable_when_privileged(dir_);
  fs::create_directories(dir_ / "data");
  write("data/scores.csv", "id,q1\n1,1.5\n2,3\n");
  write("prog.txt", "PROC ZFAKE DATA=scores OUT=res NOPRINT; VAR q1; RUN;");
  if (privileged) {
    for (const fs::path& p : {dir_, dir_ / "data", dir_ / "data" / "scores.csv"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  // A run as that user, its log logN.txt: started, its pid returned.
  const auto start = [&](int n) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (privileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(254);
    if (::access(ZHOST_BINARY, X_OK) != 0 || ::access(dir_.c_str(), W_OK) != 0) ::_exit(255);
    const std::string log = (dir_ / ("log" + std::to_string(n) + ".txt")).string();
    const std::string data = (dir_ / "data").string(), program = (dir_ / "prog.txt").string();
    ::execl(ZHOST_BINARY, ZHOST_BINARY, program.c_str(), "--data", data.c_str(), "--modules",
            ZHOST_MODULES_DIR, "--log", log.c_str(), "--listing", "/dev/null",
            static_cast<char*>(nullptr));
    ::_exit(253);
  };
  const auto status_of = [](pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  constexpr int kRuns = 8;
  // Where the directory may be read, a run writes RES.
  const int first = status_of(start(kRuns));
  if (first >= 253 || (privileged && first != 0))
    GTEST_SKIP() << "no unprivileged user can run " << ZHOST_BINARY << " here";
  ASSERT_EQ(first, 0) << read("log" + std::to_string(kRuns) + ".txt");
  const std::string res = read("data/res.csv");
  fs::permissions(dir_ / "data", fs::perms::owner_write | fs::perms::owner_exec);
  std::vector<pid_t> runs;
  for (int n = 0; n < kRuns; ++n) runs.push_back(start(n));
  std::vector<int> statuses;
  for (pid_t p : runs) statuses.push_back(status_of(p));
  fs::permissions(dir_ / "data", fs::perms::owner_all);
  const std::string refusal = "ERROR: Line 1, column 17: data set SCORES cannot be read: the data "
                              "directory " + (dir_ / "data").string() + " cannot be locked: " +
                              std::strerror(EACCES) + " (a run locks the directory itself, which "
                              "needs permission to read it)";
  for (int n = 0; n < kRuns; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(statuses[n], 1);
    const std::string log = read("log" + std::to_string(n) + ".txt");
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
  }
  EXPECT_EQ(data_files(), (std::vector<std::string>{"res.csv", "res.meta.csv", "scores.csv"}));
  EXPECT_EQ(read("data/res.csv"), res);
}

// A log or listing file that would be made in the data directory is told by the directory
// itself, not by the text of its path: the directory mounted a second time elsewhere (a bind
// mount, in a mount namespace of the test's own) is the data directory all the same.
TEST_F(ZhostRun, ALogInTheDataDirectoryUnderAnotherMountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to mount";
  fs::create_directories(dir_ / "bound");
  write("prog.txt", "PROC ZFAKE DATA=scores OUT=res NOPRINT; VAR q1; RUN;");
  const std::string cmd = "cd " + dir_.string() + " && unshare -m sh -c 'mount --bind data bound " +
                          "|| exit 77; exec " + ZHOST_BINARY + " prog.txt --modules " +
                          ZHOST_MODULES_DIR + " --data data --log bound/new.csv' 2>stderr.txt";
  const int rc = WEXITSTATUS(std::system(cmd.c_str()));
  if (rc == 77 || rc == 127) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(read("stderr.txt"),
            "zhost: the log file bound/new.csv is a data set file of the data directory\n");
  EXPECT_EQ(data_files(), std::vector<std::string>{"scores.csv"});
}

TEST_F(ZhostRun, ListingPagesRepeatTitles) {
  std::string header = "id";
  std::string row = "1";
  std::string vars;
  for (int k = 1; k <= 20; ++k) {
    header += ",v" + std::to_string(k);
    row += "," + std::to_string(k);
    vars += " v" + std::to_string(k);
  }
  write("data/wide.csv", header + "\n" + row + "\n");
  // A leading zero or plus keeps the count decimal (015 is no octal 13, which would be refused).
  for (const char* size : {"15", "015", "+15"}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(run("PROC ZFAKE DATA=wide; VAR" + vars + "; RUN;", std::string("--pagesize ") + size), 0);
    const std::string listing = read("list.txt");
    // 20 lines of sums under a title and a blank line make two pages of 15 lines.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\f'), 1);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 24);
    EXPECT_NE(listing.find("\f         Fake Summary\n\nSum of v14:"), std::string::npos);
  }
}

}  // namespace
