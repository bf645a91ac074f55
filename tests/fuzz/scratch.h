#pragma once
// A data directory of the process's own for the entries that read files, removed at exit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zoq::fuzz {

const std::filesystem::path& scratch_dir();
// Writes `text` as the file NAME of the scratch directory, or removes the file.
void put_file(const char* name, std::string_view text);
void drop_file(const char* name);
// The bytes before the first NUL, and those after it (none without a NUL).
std::string_view before_nul(const uint8_t* data, size_t size);
std::string_view after_nul(const uint8_t* data, size_t size, bool& found);

}  // namespace zoq::fuzz
