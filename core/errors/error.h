// The library's error record: a status and an ordered trace of 80-character message lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoq {

inline constexpr int kErrorLineLength = 80;

struct error_line {
  char line_text[kErrorLineLength];  // blank-padded, no terminator
  error_line* next_line = nullptr;

  std::string_view text() const { return {line_text, kErrorLineLength}; }
};

// Owns its lines. Move-only so that a trace is never freed twice.
struct error_type {
  int32_t error_status = 0;
  error_line* first_line = nullptr;
  error_line* last_line = nullptr;

  error_type() = default;
  error_type(const error_type&) = delete;
  error_type& operator=(const error_type&) = delete;
  error_type(error_type&& o) noexcept;
  error_type& operator=(error_type&& o) noexcept;
  ~error_type();
};

// Optional arguments of set_error, in its argument order; use designated initializers:
//   set_error(err, 1000, {.where = "f in MOD cdf", .text1 = "..."});
struct error_args {
  std::optional<std::string_view> where;
  std::optional<std::string_view> file;
  std::optional<int32_t> line;
  std::optional<std::string_view> object_name;
  std::optional<std::string_view> text1;
  std::optional<std::string_view> text2;
  std::optional<std::string_view> text3;
  std::optional<std::string_view> text4;
};

// Error codes in use by the library.
inline constexpr int32_t kErrSingular = 100;
inline constexpr int32_t kErrNotPosDef = 101;
inline constexpr int32_t kErrDivZero = 102;
inline constexpr int32_t kErrLogNonPos = 103;
inline constexpr int32_t kErrExpTooLarge = 104;
inline constexpr int32_t kErrSqrtNeg = 105;
inline constexpr int32_t kErrAlloc = 200;
inline constexpr int32_t kErrDealloc = 201;
inline constexpr int32_t kErrNonSquare = 300;
inline constexpr int32_t kErrNonConformable = 301;
inline constexpr int32_t kErrOwnText = 1000;

// The code's fixed first line; empty for 1000, "Unknown error code." for codes not in the table.
std::string_view error_code_text(int32_t code);

// Sets the status to -1 and appends the code line, texts, file, line, object name and location.
// Serialised across threads, so reports from inside a parallel region never interleave. It asks
// for nothing but the lines themselves, and a line that cannot be had is left out: a report of
// storage that ran short must not throw for want of storage.
void set_error(error_type& err, int32_t code, const error_args& args = {}) noexcept;

void clear_error(error_type& err);

// Joins the lines (trailing blanks removed) into all L characters of `message`, blank-filled.
// platform "UNIX" -> LF, "MAC " -> CR, anything else or absent -> CR LF.
void get_error_message(const error_type& err, char* message, int64_t length,
                       std::optional<std::string_view> platform = std::nullopt);
// Convenience: the joined text with trailing blanks removed.
std::string get_error_message(const error_type& err,
                              std::optional<std::string_view> platform = std::nullopt);

int32_t get_error_status(const error_type& err);

// Appends one line (cut or padded to 80) without touching the status.
void add_error_line(std::string_view text, error_type& err) noexcept;
void free_error_lines(error_line*& first, error_line*& last);
void pop_error_line(error_line*& first, error_line*& last, error_line*& popped);
void append_error_line(error_line* new_line, error_line*& first, error_line*& last);

}  // namespace zoq
