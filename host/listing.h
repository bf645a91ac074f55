#pragma once
// The printed listing: lines assembled from several prints, pages under title lines, a fixed
// line size.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zoq::host {

class listing {
 public:
  static constexpr int kTitleLines = 10;

  listing(std::FILE* out, int32_t page_size, int32_t line_size)
      : out_(out), page_size_(page_size), line_size_(line_size) {}

  std::string& current() { return line_; }
  void end_line();
  void new_page() { page_pending_ = true; }
  void set_title(int32_t line, std::string text);  // line 0 clears every title
  void finish_step();                              // ends a line left open
  int32_t pages() const { return page_; }

 private:
  void emit(const std::string& text);
  void start_page();

  std::FILE* out_;
  int32_t page_size_;
  int32_t line_size_;
  std::string line_;
  std::array<std::string, kTitleLines> titles_{};
  int32_t page_ = 0;
  int32_t lines_on_page_ = 0;
  bool page_pending_ = true;
};

}  // namespace zoq::host
