#include "host/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "host/commit.h"
#include "host/modules.h"
#include "host/names.h"
#include "host/services.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

// A library that ends the process in the middle of a step does so by exit(): the OpenMP runtime
// does when it cannot have the memory or the threads of a team, after its own line on standard
// error. The step's ERROR and return code are then written from what is kept here, without
// asking for storage, and the run ends as one whose step failed, whatever status the library
// gave.
struct step_under_way {
  std::atomic<std::FILE*> log{nullptr};
  std::atomic<std::FILE*> listing{nullptr};
  char procedure[40] = {};
};
step_under_way g_under_way;

// Another thread may hold a stream mid-line: the lines then go to its file directly.
void write_at_exit(std::FILE* f, std::initializer_list<std::string_view> pieces) {
  if (::ftrylockfile(f) == 0) {
    log_line_in_place(f, pieces);
    std::fflush(f);
    ::funlockfile(f);
    return;
  }
  for (std::string_view p : pieces) {
    const ssize_t written = ::write(::fileno(f), p.data(), p.size());
    static_cast<void>(written);
  }
  const ssize_t written = ::write(::fileno(f), "\n", 1);
  static_cast<void>(written);
}

extern "C" void end_step_cut_short() {
  std::FILE* log = g_under_way.log.exchange(nullptr);
  if (log == nullptr) return;
  const std::string_view procedure(g_under_way.procedure);
  write_at_exit(log, {"ERROR: PROC ", procedure,
                      " was ended by the OpenMP runtime, or another library that it uses, before "
                      "it could finish; the library's own message is on standard error."});
  write_at_exit(log, {"NOTE: PROC ", procedure, " ended with return code 3000."});
  // No commit is under way while the watch lasts: the step's files are temporaries only.
  remove_temporaries_now();
  if (std::FILE* listing = g_under_way.listing.load(); listing != nullptr &&
                                                       ::ftrylockfile(listing) == 0) {
    std::fflush(listing);
    ::funlockfile(listing);
  }
  ::_exit(1);
}

// For as long as it lives, an exit() ends the step as above.
class exit_watch {
 public:
  exit_watch(const std::string& procedure, std::FILE* log, std::FILE* listing) {
    static const bool registered = std::atexit(end_step_cut_short) == 0;
    if (!registered) return;
    const size_t n = std::min(procedure.size(), sizeof g_under_way.procedure - 1);
    std::memcpy(g_under_way.procedure, procedure.data(), n);
    g_under_way.procedure[n] = '\0';
    g_under_way.listing.store(listing);
    g_under_way.log.store(log);
  }
  ~exit_watch() { g_under_way.log.store(nullptr); }
  exit_watch(const exit_watch&) = delete;
  exit_watch& operator=(const exit_watch&) = delete;
};

}  // namespace

session::session(host_config config)
    : config_(std::move(config)), listing_(config_.listing, config_.page_size, config_.line_size) {
  set_notes_writer(&session::log_notes_now, this);
}

session::~session() {
  set_notes_writer(nullptr, nullptr);
  if (step_) unbind_services();
}

void session::log_notes_now(void* self, const directory_notes& notes) {
  auto* s = static_cast<session*>(self);
  s->log_directory_notes_in_place(notes);
  std::fflush(s->config_.log);
}

void session::log_line(const std::string& text) { zoq::host::log_line(config_.log, text); }

void session::log_directory_notes(const directory_notes& notes) {
  for (const auto& line : directory_log_.lines(notes)) log_line(line);
}

void session::host_error(const std::string& text) {
  log_line("ERROR: " + text);
  if (step_) step_->failed = true;
}

host_data_set* session::input(const std::string& name, outcome& error) {
  auto ds = std::make_unique<host_data_set>();
  ds->name = upper(name);
  directory_notes notes;
  error = load_table(config_.data_dir, name, ds->contents, &notes);
  log_directory_notes(notes);
  if (!error) return nullptr;
  step_->data_sets.push_back(std::move(ds));
  return step_->data_sets.back().get();
}

host_data_set* session::default_input(outcome& error) {
  if (last_data_set_.empty()) {
    // Nothing made yet: an empty data set, which a procedure reports as having no data.
    auto ds = std::make_unique<host_data_set>();
    ds->name = "_NULL_";
    ds->absent = true;
    step_->data_sets.push_back(std::move(ds));
    return step_->data_sets.back().get();
  }
  return input(last_data_set_, error);
}

host_data_set* session::output(const std::string& name, outcome&) {
  auto ds = std::make_unique<host_data_set>();
  ds->name = upper(name);
  ds->output = true;
  step_->data_sets.push_back(std::move(ds));
  return step_->data_sets.back().get();
}

std::vector<host_output*> session::closed_outputs(int32_t code, const std::string& procedure,
                                                  bool& complete) {
  std::vector<host_output*> ready;
  for (auto& h : step_->outputs) {
    if (h->failed) {
      complete = false;
      continue;
    }
    if (!h->closed) {
      h->writer.discard();
      if (code == 0)
        log_line("WARNING: Data set " + h->data->name + " was not closed by PROC " + procedure +
                 " and has not been written.");
      continue;
    }
    ready.push_back(h.get());
  }
  return ready;
}

bool session::commit_outputs(const std::vector<host_output*>& ready) {
  std::vector<table_writer*> writers;
  for (host_output* h : ready) writers.push_back(&h->writer);
  directory_notes notes;
  const outcome committed = commit_together(writers, &notes);
  if (committed) {
    log_directory_notes_in_place(notes);
    return true;
  }
  log_directory_notes(notes);
  std::string names;
  for (host_output* h : ready) names += (names.empty() ? "" : ", ") + h->data->name;
  host_error("Data set" + std::string(ready.size() > 1 ? "s " : " ") + names +
             " cannot be written: " + committed.text());
  return false;
}

void session::note_kept_data_sets() {
  // Say which data sets this step would have replaced: they keep their earlier contents.
  std::vector<std::string> kept;
  for (const auto& ds : step_->data_sets) {
    if (!ds->output || std::find(kept.begin(), kept.end(), ds->name) != kept.end()) continue;
    struct stat st{};
    if (::fstatat(config_.data_dir.fd(), (lower(ds->name) + ".csv").c_str(), &st, 0) == 0 &&
        S_ISREG(st.st_mode))
      kept.push_back(ds->name);
  }
  for (const auto& name : kept)
    log_line("NOTE: The data set " + name + " has not been replaced; it is left as it was.");
}

void session::note_written(const std::vector<host_output*>& written) noexcept {
  for (host_output* h : written) {
    int said = 0;  // lines logged of it
    try {
      last_data_set_ = h->data->name;
      note_written(*h, said);
    } catch (const std::bad_alloc&) {
      note_written_in_place(*h, said);
    }
  }
}

void session::note_written(const host_output& h, int& said) {
  log_line("NOTE: The data set " + h.data->name + " has " + std::to_string(h.rows) +
           " observations and " + std::to_string(h.variables.size()) + " variables.");
  ++said;
  if (!h.writer.replaced()) return;
  const host_data_set* input = nullptr;
  for (const auto& ds : step_->data_sets)
    if (!ds->output && same_name(ds->name, h.data->name)) input = ds.get();
  if (input == nullptr) {
    log_line("NOTE: The data set " + h.data->name + " replaces an earlier data set of that name.");
    return;
  }
  log_line("NOTE: The data set " + h.data->name +
           " replaces the input data set of that name that this step read.");
  ++said;
  // The output holds only what the step wrote: name what the input had besides.
  std::unordered_set<std::string> names;
  for (const auto& w : h.variables) names.insert(upper(w.info.name));
  std::string lost;
  for (const auto& v : input->contents.variables)
    if (names.count(upper(v.name)) == 0) lost += " " + v.name;
  if (!lost.empty())
    log_line("WARNING: Variables of the input that " + h.data->name +
             " does not hold are lost:" + lost + ".");
}

void session::note_written_in_place(host_output& h, int said) noexcept {
  // The name moves where it could not be copied: the step's own copy goes when the step ends.
  if (last_data_set_ != h.data->name) last_data_set_.swap(h.data->name);
  const std::string& name = last_data_set_;
  char rows[24], vars[24];
  const auto rows_end = std::to_chars(rows, rows + sizeof rows, h.rows).ptr;
  const auto vars_end = std::to_chars(vars, vars + sizeof vars, h.variables.size()).ptr;
  if (said == 0)
    log_line_in_place(config_.log,
                      {"NOTE: The data set ", name, " has ",
                       std::string_view(rows, static_cast<size_t>(rows_end - rows)),
                       " observations and ",
                       std::string_view(vars, static_cast<size_t>(vars_end - vars)),
                       " variables."});
  if (said <= 1 && h.writer.replaced())
    log_line_in_place(config_.log,
                      {"NOTE: The data set ", name, " replaces an earlier data set of that name."});
}

void session::log_directory_notes_in_place(const directory_notes& notes) noexcept {
  try {
    log_directory_notes(notes);
  } catch (const std::bad_alloc&) {
    for (const auto& n : notes) log_line_in_place(config_.log, {n.line});
  }
}

void session::end_outputs(int32_t code, const std::string& procedure) {
  // The step's outputs are committed together once it has succeeded, or none of them is.
  bool complete = code == 0 && !step_->failed;
  const std::vector<host_output*> ready = closed_outputs(code, procedure, complete);
  if (complete && !ready.empty() && !commit_outputs(ready)) complete = false;
  if (!complete) {
    for (auto& h : step_->outputs) h->writer.discard();
    note_kept_data_sets();
    return;
  }
  note_written(ready);
}

void session::release_step() {
  if (!step_) return;
  unbind_services();
  for (void* p : step_->blocks) std::free(p);
  step_.reset();
}

const host_image_info* session::module(const step& st, const host_services& services) {
  auto found = modules_.find(st.procedure);
  if (found != modules_.end()) return found->second;
  outcome error;
  const host_image_info* info = load_module(config_.modules_dir, st.procedure, services, error);
  if (info != nullptr) modules_[st.procedure] = info;
  else log_line("ERROR: " + error.at_line(st.proc.line, st.proc.column).text());
  return info;
}

int32_t session::run_module(const host_image_info& info, const std::string& procedure) {
  try {
    info.main_routine();
    host_error("PROC " + procedure + " returned without ending its step.");
  } catch (const step_exit& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    // Said without asking for storage, which may still be short.
    log_line_in_place(config_.log, {"ERROR: PROC ", procedure, " ran out of memory."});
    if (step_) step_->failed = true;
  } catch (...) {
    host_error("PROC " + procedure + " ended with an unexpected exception.");
  }
  return kReturnError;
}

int32_t session::run_step(const step& st) {
  step_ = std::make_unique<step_state>();
  step_->current = &st;
  const host_services& services =
      bind_services({config_.log, &listing_, step_.get(), this, config_.data_dir});
  int32_t code = kReturnError;
  {
    // Loading the first module starts the OpenMP runtime, which may end the run there too.
    const exit_watch watch(st.procedure, config_.log, config_.listing);
    const host_image_info* info = module(st, services);
    if (info != nullptr) code = run_module(*info, st.procedure);
  }
  try {
    listing_.finish_step();
    const bool host_fault = step_->failed;
    end_outputs(code, st.procedure);
    if ((host_fault || step_->failed) && code == 0) code = kReturnError;
  } catch (const std::bad_alloc&) {
    // Nothing is committed of a step whose end ran out of memory: its temporaries go with it.
    for (auto& h : step_->outputs) h->writer.discard();
    if (code == 0) {
      log_line_in_place(config_.log, {"ERROR: PROC ", st.procedure, " ran out of memory."});
      code = kReturnError;
    }
  }
  release_step();
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  log_line_in_place(config_.log, {"NOTE: PROC ", st.procedure, " ended with return code ",
                                  std::string_view(digits, static_cast<size_t>(end - digits)), "."});
  std::fflush(config_.log);
  return code;
}

int session::run_program(std::string_view text) {
  int status = 0;
  for (const program_item& item : parse_program(text)) {
    if (const auto* fault = std::get_if<outcome>(&item)) {
      log_line("ERROR: " + fault->text());
      status = 1;
      continue;
    }
    if (run_step(std::get<step>(item)) != 0) status = 1;
  }
  std::fflush(config_.log);
  std::fflush(config_.listing);
  return status;
}

}  // namespace zoq::host
