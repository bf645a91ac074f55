// zhost: runs the procedure steps of a program file.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "host/data_directory.h"
#include "host/sweep.h"
#include "host/names.h"
#include "host/run_files.h"
#include "host/session.h"
#include "host/temporaries.h"

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Threads of a fit that wait for the rest of their team must not hold CPUs that other work
// needs: they sleep. The OpenMP runtime reads this once, when the first module loads it, so it
// is set before any step runs; a waiting policy the user set stays.
void set_thread_waiting() {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr)
    setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
}

// Large arrays a phase frees go back to the system at once, so that they do not add to the next
// phase's: after the first such block is freed the C library would otherwise raise its threshold
// for giving blocks their own mapping and keep the later ones in its heap. A threshold the user
// set stays.
void return_large_blocks() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr))
    return;
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// What the run says when memory runs out where nothing can catch it (the objects that libraries
// build before main), or an exception escapes anyway: a line of the host's and exit status 2
// rather than an abort. Asks for no storage.
[[noreturn]] void end_on_uncaught() {
  // Without an exception at hand, most often one could not be made for want of memory.
  const char* text = "zhost: out of memory, or a fault of its own\n";
  try {
    if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    text = "zhost: out of memory\n";
  } catch (...) {
    text = "zhost: ended by an unexpected exception\n";
  }
  const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(written);
  ::_exit(2);
}

// Before any object of another file or library is built: those of CLI11 ask for storage.
struct uncaught_handler {
  uncaught_handler() { std::set_terminate(end_on_uncaught); }
} const kUncaught __attribute__((init_priority(101)));

// Counts on the command line are written in decimal digits: "020" is 20 (not 16, as a C reading
// would take it), and "0x40" or "+-20" is no count.
CLI::Validator decimal_count() {
  return CLI::Validator(
      [](std::string& text) {
        const size_t from = text.size() > 1 && text[0] == '+' ? 1 : 0;
        const bool digits = from < text.size() &&
                            text.find_first_not_of("0123456789", from) == std::string::npos;
        if (!digits) return "Value " + text + " is not a whole number in decimal digits";
        const size_t first = std::min(text.find_first_not_of('0', from), text.size() - 1);
        text.erase(0, first);
        return std::string();
      },
      "", "decimal");
}

namespace fs = std::filesystem;

bool is_csv_name(const fs::path& p) {
  const std::string n = zoq::host::lower(p.filename().string());
  return n.size() > 4 && n.compare(n.size() - 4, 4, ".csv") == 0;
}

// Whether two looks found one file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether writing `file` would overwrite or be overwritten by a data set: a .csv file of the data
// directory `data_dir` (the run's descriptor of it), reached by any path, link or second name.
// Told by the files themselves (device and inode), not by comparing texts of paths.
bool names_data_set_file(const fs::path& file, int data_dir) {
  struct stat dir{}, st{};
  if (::fstat(data_dir, &dir) != 0) return false;
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(file), ec);
  // A file not made yet: the directory it would be made in.
  if (::stat(p.c_str(), &st) != 0) {
    struct stat parent{};
    return errno == ENOENT && is_csv_name(p) && ::stat(p.parent_path().c_str(), &parent) == 0 &&
           same_file(parent, dir);
  }
  const int listed = ::openat(data_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return false;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return false;
  }
  bool found = false;
  struct stat csv{};
  while (const dirent* e = found ? nullptr : ::readdir(d))
    found = is_csv_name(e->d_name) && ::fstatat(data_dir, e->d_name, &csv, 0) == 0 &&
            same_file(csv, st);
  ::closedir(d);
  return found;
}

// Whether the log and the listing would be two writers of one regular file, each truncating it
// and writing over the other. Devices and pipes (/dev/null, /dev/stdout on a terminal) take two
// writers without harm. A file not made yet will be a regular one.
bool same_regular_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::file_status sa = fs::status(a, ec), sb = fs::status(b, ec);
  if (fs::exists(sa) && fs::exists(sb))
    return fs::is_regular_file(sa) && fs::equivalent(a, b, ec);
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

struct command {
  std::string program, data_dir = ".", modules_dir, log_file, listing_file;
  int page_size = 60, line_size = 132;
};

// The command line into `cmd`; -1 to go on, else the exit status (after the help, or a fault
// that CLI11 reported).
int parse_command(int argc, char** argv, command& cmd) {
  CLI::App app{"Runs the procedure steps of a program file."};
  const CLI::Validator decimal = decimal_count();
  app.add_option("PROGRAM", cmd.program, "program file")->required();
  app.add_option("--data", cmd.data_dir, "directory of the data sets")->capture_default_str();
  app.add_option("--modules", cmd.modules_dir, "directory of the procedure modules (default: beside zhost)");
  app.add_option("--log", cmd.log_file, "log file (default: standard error)");
  app.add_option("--listing", cmd.listing_file, "listing file (default: standard output)");
  app.add_option("--pagesize", cmd.page_size, "lines per listing page")
      ->transform(decimal)
      ->check(CLI::Range(15, 32767))
      ->capture_default_str();
  app.add_option("--linesize", cmd.line_size, "characters per listing line")
      ->transform(decimal)
      ->check(CLI::Range(64, 256))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  return -1;
}

// Whether the data directory is one and the log and the listing can be written without harm to
// it or to each other; what is wrong goes to standard error. `data_dir`: the run's, opened once.
bool usable_paths(const command& cmd, zoq::host::data_directory& data_dir) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(cmd.data_dir, ec);
  if (!std::filesystem::is_directory(st)) {
    // A look that failed (a directory on the way that may not be searched, a link that loops) is
    // said with its reason, not taken for a directory that is not there.
    if (ec && st.type() != std::filesystem::file_type::not_found)
      std::fprintf(stderr, "zhost: the data directory %s cannot be reached: %s\n",
                   cmd.data_dir.c_str(), ec.message().c_str());
    // --data names the directory that holds the data sets, not a data set's file.
    else if (std::filesystem::exists(st))
      std::fprintf(stderr,
                   "zhost: --data %s is a file, not a directory; give the directory that holds "
                   "the data sets (a data set is named in the program by its file name without "
                   ".csv)\n",
                   cmd.data_dir.c_str());
    else
      std::fprintf(stderr, "zhost: the data directory %s does not exist\n", cmd.data_dir.c_str());
    return false;
  }
  // Opened once, here: every phase of the run acts through this descriptor.
  data_dir = zoq::host::data_directory(std::filesystem::absolute(cmd.data_dir));
  if (data_dir.fd() < 0) {
    std::fprintf(stderr, "zhost: the data directory %s %s%s\n", cmd.data_dir.c_str(),
                 data_dir.foreign_link() ? "" : "cannot be reached: ",
                 data_dir.open_error().c_str());
    return false;
  }
  // Checked before anything is opened for writing: opening would truncate the data.
  for (const auto& [what, file] : {std::pair<const char*, const std::string&>{"log", cmd.log_file},
                                   {"listing", cmd.listing_file}})
    if (!file.empty() && names_data_set_file(file, data_dir.fd())) {
      std::fprintf(stderr, "zhost: the %s file %s is a data set file of the data directory\n",
                   what, file.c_str());
      return false;
    }
  if (!cmd.log_file.empty() && !cmd.listing_file.empty() &&
      same_regular_file(cmd.log_file, cmd.listing_file)) {
    std::fprintf(stderr, "zhost: the log file and the listing file are the same file %s\n",
                 cmd.log_file.c_str());
    return false;
  }
  return true;
}

// The run once the command line is read: its exit status.
int run(const command& cmd, std::filesystem::file_time_type run_start) {
  const std::optional<std::string> text = zoq::host::read_program_file(cmd.program);
  if (!text) {
    std::fprintf(stderr, "zhost: cannot read the program file %s\n", cmd.program.c_str());
    return 2;
  }
  zoq::host::host_config config;
  if (!usable_paths(cmd, config.data_dir)) return 2;
  config.modules_dir =
      cmd.modules_dir.empty() ? executable_dir() : std::filesystem::absolute(cmd.modules_dir);
  config.page_size = cmd.page_size;
  config.line_size = cmd.line_size;
  const zoq::host::output_file log(stderr, cmd.log_file);
  if (log.get() == nullptr) {
    std::fprintf(stderr, "zhost: cannot write the log file %s\n", cmd.log_file.c_str());
    return 2;
  }
  // Each line reaches the file when it is logged, so that nothing logged is left in a buffer
  // when a signal or the kernel ends the run (standard error has no buffer).
  if (!cmd.log_file.empty()) std::setvbuf(log.get(), nullptr, _IOLBF, 0);
  const zoq::host::output_file listing(stdout, cmd.listing_file);
  if (listing.get() == nullptr) {
    std::fprintf(stderr, "zhost: cannot write the listing file %s\n", cmd.listing_file.c_str());
    return 2;
  }
  config.log = log.get();
  config.listing = listing.get();
  zoq::host::remove_temporaries_on_signals();
  int status;
  {
    zoq::host::session session(config);
    zoq::host::directory_notes notes;
    const int swept = zoq::host::sweep_stale_temporaries(config.data_dir, run_start, &notes);
    session.log_directory_notes(notes);
    if (swept > 0)
      session.log_line("NOTE: " + std::to_string(swept) +
                       (swept == 1 ? " temporary file left by earlier runs was"
                                   : " temporary files left by earlier runs were") +
                       " removed from the data directory.");
    status = session.run_program(*text);
  }
  const bool log_ok = log.flushed();
  const bool listing_ok = listing.flushed();
  if (!log_ok || !listing_ok) {
    std::fprintf(stderr, "zhost: the log or the listing could not be written completely\n");
    return 2;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto run_start = std::filesystem::file_time_type::clock::now();
  set_thread_waiting();
  return_large_blocks();
  try {
    command cmd;
    if (const int status = parse_command(argc, argv, cmd); status >= 0) return status;
    return run(cmd, run_start);
  } catch (const std::bad_alloc&) {
    // Said without asking for storage.
    std::fputs("zhost: out of memory\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    // A failing request of the system's own (getcwd's, in the paths of the command line).
    const auto* failed = dynamic_cast<const std::system_error*>(&e);
    if (failed != nullptr && failed->code() == std::errc::not_enough_memory)
      std::fputs("zhost: out of memory\n", stderr);
    else
      std::fprintf(stderr, "zhost: %s\n", e.what());
    return 2;
  } catch (const zoq::host::step_exit&) {
    std::fprintf(stderr, "zhost: a step ended outside of a procedure step\n");
    return 2;
  }
}
