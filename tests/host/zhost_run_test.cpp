// Runs the zhost binary on program files with a procedure module built for these tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
  // Runs zhost on a program; returns its exit status.
  int run(const std::string& program, const std::string& extra = "",
          const std::string& modules = ZHOST_MODULES_DIR) {
    write("prog.txt", program);
    const std::string cmd = std::string(ZHOST_BINARY) + " " + (dir_ / "prog.txt").string() +
                            " --data " + (dir_ / "data").string() + " --modules " +
                            modules + " --log " + (dir_ / "log.txt").string() +
                            " --listing " + (dir_ / "list.txt").string() + " " + extra +
                            " 2>" + (dir_ / "stderr.txt").string();
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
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
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "data")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"scores.csv"});
}

TEST_F(ZhostRun, ReturnCodeOfTheModuleAndMissingData) {
  // No data set made yet and no DATA=: the module sees an empty input and ends with 1012.
  EXPECT_EQ(run("PROC ZFAKE; VAR a; RUN;"), 1);
  EXPECT_NE(read("log.txt").find("ERROR: Line 1, column 17: variable a was not found in data set _NULL_"),
            std::string::npos);
  EXPECT_EQ(run("PROC ZFAKE NOPRINT; RUN;"), 1);
  EXPECT_NE(read("log.txt").find("ERROR:  There was a problem with reading the data.\n"
                                 "NOTE: PROC ZFAKE ended with return code 1012.\n"),
            std::string::npos);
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

TEST_F(ZhostRun, HostFailuresExitWithTwo) {
  const std::string cmd = std::string(ZHOST_BINARY) + " " + (dir_ / "absent.txt").string() +
                          " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  EXPECT_EQ(run("RUN;", "--pagesize 3"), 2);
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
  ASSERT_EQ(run("PROC ZFAKE DATA=wide; VAR" + vars + "; RUN;", "--pagesize 15"), 0);
  const std::string listing = read("list.txt");
  // 20 lines of sums under a title and a blank line make two pages of 15 lines.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\f'), 1);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 24);
  EXPECT_NE(listing.find("\f         Fake Summary\n\nSum of v14:"), std::string::npos);
}

}  // namespace
