/*
 * Drives one PROC ZUNIT step through the real host. run loads the libzunit module and hands it
 * run_body plus a pointer to the test's body. It then builds a session whose log and listing go to
 * temporary files, and runs each step parsed from the generated program. run_body parses the
 * statement against kGrammar and gives the parsed option context to the body. The body pointer is
 * cleared before the module is unloaded, and the captured text is read back from the start of each
 * file.
 */
#include "tests/procedures_io/harness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "host/program.h"
#include "host/session.h"
#include "tests/host/test_dir.h"
#include "tests/procedures/blessed.h"

namespace zoq::testing {
namespace {

namespace fs = std::filesystem;

// The statement's keyword list, with ZUNIT first; its count is taken with sizeof in kGrammar, so
// adding a name here needs no other change.
const char* const kKeywords[] = {"ZUNIT",    "DATA",     "OUTPOST",   "OUTEST",   "START",
                                 "RESTRICT", "OUTPARAM", "OUTSTDERR", "OUTSEEDS", "OUTCOVB"};
// Each option carries the number from the harness header constants, so a body's option_pointer(o,
// kData) finds the data set named by DATA=.
const host_proc_option kProcOptions[] = {
    {"DATA", HOST_PROC_INPUT_DEFAULT, kData},    {"OUTPOST", HOST_PROC_OUTPUT, kOutpost},
    {"OUTEST", HOST_PROC_OUTPUT, kOutest},       {"START", HOST_PROC_INPUT, kStart},
    {"RESTRICT", HOST_PROC_INPUT, kRestrict},    {"OUTPARAM", HOST_PROC_OUTPUT, kOutparam},
    {"OUTSTDERR", HOST_PROC_OUTPUT, kOutstderr}, {"OUTSEEDS", HOST_PROC_OUTPUT, kOutseeds},
    {"OUTCOVB", HOST_PROC_OUTPUT, kOutcovb},
};
const host_grammar kGrammar = {"ZUNIT",
                               kKeywords,
                               sizeof kKeywords / sizeof *kKeywords,
                               kProcOptions,
                               sizeof kProcOptions / sizeof *kProcOptions,
                               nullptr,
                               0};

void run_body(const host_services* host, void* context) {
  host_parse_result parsed{};
  host->host_parse_statements(&kGrammar, 0, &parsed);
  // A parse status of 999 or more calls host_exit with code 3000 rather than going on to the body.
  if (parsed.status >= 999) host->host_exit(3000, 0);
  (*static_cast<host_step::body*>(context))(*host, parsed.options);
}

std::string slurp(std::FILE* f) {
  // The same FILE was just written through, so its position is past the text; without the rewind
  // fread would read nothing.
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

}  // namespace

host_step::host_step() {
  // For example, the second step of test Foo in process 4242 gets the directory zunit-4242-2-Foo.
  static int instance = 0;  // several steps of one test keep apart
  dir_ = fs::temp_directory_path() /
         ("zunit-" + std::to_string(::getpid()) + "-" + std::to_string(++instance) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Any leftover directory of the same name is removed, so each step starts empty.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

host_step::~host_step() { fs::remove_all(dir_); }

void host_step::write_file(const std::string& name, const std::string& text) const {
  host::testing::write_text_file(dir_ / name, text);
}

std::string host_step::read_file(const std::string& name) const {
  return host::testing::read_text_file(dir_ / name);
}

int32_t host_step::run(const std::string& proc_options, body b) {
  const std::string module = std::string(ZUNIT_MODULES_DIR) + "/libzunit.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "cannot load " << module;
    return -1;
  }
  // The module stores both the function and &b, and b lives only for this call; that is why both
  // are reset to null before returning.
  auto set_body = reinterpret_cast<void (*)(void (*)(const host_services*, void*), void*)>(
      dlsym(handle, "zunit_set_body"));
  set_body(run_body, &b);

  std::FILE* log = std::tmpfile();
  std::FILE* listing = std::tmpfile();
  // Stays -1 if the parsed program yields no step.
  int32_t code = -1;
  {
    host::host_config config;
    config.data_dir = dir_;
    config.modules_dir = ZUNIT_MODULES_DIR;
    config.log = log;
    config.listing = listing;
    // The session lives only in this block, so it is destroyed before the body is cleared and the
    // module closed.
    host::session session(config);
    // code keeps the return code of the last step run; the program text holds one PROC statement.
    for (const auto& item : host::parse_program("proc zunit " + proc_options + "; run;\n"))
      if (const auto* st = std::get_if<host::step>(&item)) code = session.run_step(*st);
  }
  set_body(nullptr, nullptr);
  dlclose(handle);
  log_ = slurp(log);
  listing_ = slurp(listing);
  std::fclose(log);
  std::fclose(listing);
  // The host's own closing note says nothing about the routines under test.
  const size_t last = log_.rfind("NOTE: PROC ZUNIT ended with return code");
  if (last != std::string::npos) log_.resize(last);
  return code;
}

}  // namespace zoq::testing

namespace zoq::testing {

// Expected files live in the procedures_io directory under ZOQ_TEST_DATA_DIR.
void expect_blessed(const std::string& name, const std::string& text) {
  expect_blessed_file(fs::path(ZOQ_TEST_DATA_DIR) / "procedures_io" / name, text);
}

}  // namespace zoq::testing
