// START= and RESTRICT= data sets of both procedures, read through the real host's services: a
// step of the test module whose body reads the data set for a small model and places its rows.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "host/program.h"
#include "host/session.h"
#include "procedures/common/frame.h"
#include "procedures/common/start_layout.h"
#include "procedures/zab/zab_start.h"
#include "procedures/zoq/zoq_start.h"
#include "tests/fuzz/entries.h"
#include "tests/fuzz/scratch.h"
#include "tests/procedures_io/zoq_start_shape.h"

namespace zoq::fuzz {
namespace {

// The grammar of the test procedure ZUNIT: three keywords, and START= and RESTRICT= as input
// options whose entries match the option indices that body passes on.
const char* const kKeywords[] = {"ZUNIT", "START", "RESTRICT"};
const host_proc_option kProcOptions[] = {{"START", HOST_PROC_INPUT, proc::kStartOptionEntry},
                                         {"RESTRICT", HOST_PROC_INPUT, proc::kRestrictOptionEntry}};
const host_grammar kGrammar = {"ZUNIT", kKeywords, 3, kProcOptions, 2, nullptr, 0};

// ZAB: two classes, two groups, one covariate, items of 2 and 3 categories, named.
const int32_t kCategories[] = {2, 3};
const std::string_view kItemNames[] = {"u1", "u2"};
const std::string_view kCovNames[] = {"age"};

void read_zab(const host_services& host, const host_options* o, int32_t mode, int32_t option) {
  const zab::zab_start_shape shape{2, 2, 1, 2, 3, kCategories, kItemNames, kCovNames};
  proc::row_table tables[zab::kZabRowKinds];
  zab::read_zab_start_rows(host, host.option_pointer(o, option), host.option_entry(o, option),
                           mode, shape, tables);
  std::vector<double> gamma(4), beta(8), rho(24);
  std::vector<int32_t> gamma_codes(4), rho_codes(24);
  // The mode picks whether the rows become starting values or restriction codes.
  if (mode == proc::kReadStart)
    zab::place_zab_start_values(tables, shape, gamma.data(), beta.data(), rho.data());
  else
    zab::place_zab_restrictions(tables, shape, gamma_codes.data(), rho_codes.data());
}

// ZOQ: two statuses, three times, items of 2 and 3 categories, a covariate at time 1 and one per
// transition, one group.
void read_zoq(const host_services& host, const host_options* o, int32_t mode, int32_t option) {
  // The ZOQ reads below take no host argument, so the host is set before them.
  proc::set_host(&host);
  const zoq::analysis_data ad = testing::zoq_start_shape();
  zoq::option_record opt;
  (mode == proc::kReadStart ? opt.start : opt.restrict_data) = host.option_pointer(o, option);
  (mode == proc::kReadStart ? opt.start_entry : opt.restrict_entry) = host.option_entry(o, option);
  opt.start_mode = mode;
  zoq::zoq_arrays arrays = zoq::allocate_zoq_arrays(ad, 2);
  zoq::read_zoq_start_file(opt, ad, 1, 2);
  if (mode == proc::kReadStart)
    zoq::place_start_values(opt, ad, 2, arrays);
  else
    zoq::place_restrictions(opt, ad, 2, arrays);
}

// The first byte's choice; start_entry keeps it in a static, so the body sees what the latest call
// set.
struct choice {
  int32_t mode;
  bool zoq;
};

// Runs inside the step: it parses the statements and, on a failed parse, leaves the step with an
// error before any data set is read.
void body(const host_services* host, void* context) {
  const choice& c = *static_cast<const choice*>(context);
  host_parse_result parsed{};
  host->host_parse_statements(&kGrammar, 0, &parsed);
  if (parsed.status >= host::kParseFailed) host->host_exit(host::kReturnError, 0);
  const int32_t option =
      c.mode == proc::kReadStart ? proc::kStartOptionEntry : proc::kRestrictOptionEntry;
  if (c.zoq)
    read_zoq(*host, parsed.options, c.mode, option);
  else
    read_zab(*host, parsed.options, c.mode, option);
}

// The test module, its body set to the one above.
void load_module(choice* context) {
  // The module is opened once per process; without it no input can be run, so the run aborts.
  static void* const handle = [] {
    const std::string path = std::string(ZUNIT_MODULES_DIR) + "/libzunit.so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
      std::abort();
    }
    return h;
  }();
  auto set_body = reinterpret_cast<void (*)(void (*)(const host_services*, void*), void*)>(
      ::dlsym(handle, "zunit_set_body"));
  // Set on every call, though it always names the same body and context.
  set_body(body, context);
}

// Parsed once; the mode indexes them, so it must be 0 for the START program and 1 for the RESTRICT
// one.
const host::step& step_of(int32_t mode) {
  static const std::vector<host::program_item> programs[] = {
      host::parse_program("proc zunit start=s; run;"),
      host::parse_program("proc zunit restrict=s; run;")};
  return std::get<host::step>(programs[mode].front());
}

}  // namespace

void start_entry(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to choose by.
  if (size == 0) return;
  static choice context;
  // A first byte of 3 reads a RESTRICT= data set for ZOQ; 0 reads a START= data set for ZAB.
  context = {data[0] & 1 ? proc::kReadRestrict : proc::kReadStart, (data[0] & 2) != 0};
  bool has_meta = false;
  const std::string_view meta = after_nul(data + 1, size - 1, has_meta);
  put_file("s.csv", before_nul(data + 1, size - 1));
  // Without a NUL the sidecar of an earlier input is removed, so it cannot be read with this one.
  if (has_meta)
    put_file("s.meta.csv", meta);
  else
    drop_file("s.meta.csv");
  load_module(&context);
  // Opened once; the log and listing of every step go nowhere.
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  host::host_config config;
  config.data_dir = scratch_dir();
  config.modules_dir = ZUNIT_MODULES_DIR;
  config.log = sink;
  config.listing = sink;
  // A fresh session for each input, over the scratch directory that holds the files written above.
  host::session session(config);
  (void)session.run_step(step_of(context.mode));
}

}  // namespace zoq::fuzz
