#pragma once
// One run of the host: configuration, the steps of a program and the state of the running step.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_directory.h"
#include "host/directory_notes.h"
#include "host/listing.h"
#include "host/objects.h"
#include "host/options.h"
#include "host/program.h"
#include "host/step.h"

namespace zoq::host {

struct host_config {
  // Opened once for the run; every phase of every step acts through it (none: each refuses).
  data_directory data_dir;
  std::filesystem::path modules_dir = ".";
  std::FILE* log = stderr;
  std::FILE* listing = stdout;
  int32_t page_size = 60;
  int32_t line_size = 132;
};

class session : public data_set_provider {
 public:
  explicit session(host_config config);
  ~session() override;

  // Runs every step; the exit status: 0 when every step ended with 0, else 1.
  int run_program(std::string_view text);
  // The return code of one step.
  int32_t run_step(const step& st);

  void log_line(const std::string& text);
  void host_error(const std::string& text);  // an ERROR line that fails the step
  // What reading or writing the data directory found there, such as an unfinished commit.
  void log_directory_notes(const directory_notes& notes);

  // data_set_provider
  host_data_set* input(const std::string& name, outcome& error) override;
  host_data_set* default_input(outcome& error) override;
  host_data_set* output(const std::string& name, outcome& error) override;

 private:
  // The step's module, loaded on its first use; null (and the error logged) when it cannot be.
  const host_image_info* module(const step& st, const host_services& services);
  // Runs the module's main routine; its return code.
  int32_t run_module(const host_image_info& info, const std::string& procedure);

  // Writes the step's outputs when it succeeded, else none of them.
  void end_outputs(int32_t code, const std::string& procedure);
  // The outputs the step closed; `complete` is cleared when one of them failed.
  std::vector<host_output*> closed_outputs(int32_t code, const std::string& procedure,
                                           bool& complete);
  bool commit_outputs(const std::vector<host_output*>& ready);  // false when the commit failed
  void note_kept_data_sets();
  // Once the outputs are committed the step has written them: storage running short only
  // shortens what is said of them.
  void note_written(const std::vector<host_output*>& written) noexcept;
  void note_written(const host_output& h, int& said);
  void note_written_in_place(host_output& h, int said) noexcept;
  void log_directory_notes_in_place(const directory_notes& notes) noexcept;
  // The notes of a roll-back, in the log's file before the journal goes.
  static void log_notes_now(void* self, const directory_notes& notes);
  void release_step();

  host_config config_;
  listing listing_;
  std::unique_ptr<step_state> step_;
  std::string last_data_set_;
  std::map<std::string, const host_image_info*> modules_;
  directory_log directory_log_;
};

}  // namespace zoq::host
