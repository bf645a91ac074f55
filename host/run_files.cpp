// The program, log and listing files of a run.
#include "host/run_files.h"

#include <cerrno>
#include <new>

namespace zoq::host {
namespace {

// The C library's streams say a request for their storage failed by ENOMEM alone.
std::FILE* opened(const std::string& path, const char* mode) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr && errno == ENOMEM) throw std::bad_alloc();
  return f;
}

}  // namespace

std::optional<std::string> read_program_file(const std::string& path) {
  std::FILE* f = opened(path, "rb");
  if (f == nullptr) return std::nullopt;
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } const close{f};
  // Grown here, where a request that fails throws, rather than by a stream that would take the
  // failure for the end of the file and run part of the program.
  std::string text;
  char buf[1 << 14];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (std::ferror(f)) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return std::nullopt;
  }
  return text;
}

output_file::output_file(std::FILE* standard, const std::string& path)
    : file_(path.empty() ? standard : opened(path, "w")), owned_(!path.empty()) {}

output_file::~output_file() {
  if (owned_ && file_ != nullptr) std::fclose(file_);
}

}  // namespace zoq::host
