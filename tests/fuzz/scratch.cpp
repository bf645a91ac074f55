/*
 * Gives the fuzz entries that read files a temporary directory of their own, made on first use and
 * removed at exit, with helpers that write or drop named files in it and split an input at its
 * first NUL.
 */
#include "tests/fuzz/scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace zoq::fuzz {
namespace {

std::filesystem::path make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zoq-fuzz-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place and makes the directory; without one, no
  // entry can run.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = make_dir();
    // The exit handler calls scratch_dir() again and gets the same path.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return dir;
}

void put_file(const char* name, std::string_view text) {
  std::ofstream out(scratch_dir() / name, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A short write would leave an entry reading other bytes than its input.
  if (!out) std::abort();
}

void drop_file(const char* name) {
  std::error_code ec;
  std::filesystem::remove(scratch_dir() / name, ec);
}

std::string_view before_nul(const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  // With no bytes, memchr is skipped, as data may then be null.
  const void* nul = size == 0 ? nullptr : std::memchr(text, '\0', size);
  return {text, nul == nullptr ? size : static_cast<size_t>(static_cast<const char*>(nul) - text)};
}

std::string_view after_nul(const uint8_t* data, size_t size, bool& found) {
  const size_t head = before_nul(data, size).size();
  // A NUL stands at index head only when head < size; "a\0bc" gives head 1 and "bc".
  found = head < size;
  if (!found) return {};
  return {reinterpret_cast<const char*>(data) + head + 1, size - head - 1};
}

}  // namespace zoq::fuzz
