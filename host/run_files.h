#pragma once
// The files a run opens before its first step: the program it reads whole, and the log and the
// listing it writes. Memory that runs short while they are opened or read throws std::bad_alloc,
// which the run reports as such, never as a file it cannot read or write.
#include <cstdio>
#include <optional>
#include <string>

namespace zoq::host {

// The program file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_program_file(const std::string& path);

// The log or the listing: a file this run opens and closes, or a standard stream it leaves open.
class output_file {
 public:
  // `path` empty: the standard stream. get() is null when the file cannot be opened.
  output_file(std::FILE* standard, const std::string& path);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  std::FILE* get() const { return file_; }
  // Whether all that was written has reached the file.
  bool flushed() const { return std::fflush(file_) == 0 && !std::ferror(file_); }

 private:
  std::FILE* file_;
  bool owned_;
};

}  // namespace zoq::host
