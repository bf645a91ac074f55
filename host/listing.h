#pragma once
// The printed listing: lines assembled from several prints, pages under title lines, a fixed
// line size. A blank line that would open a page is left out, so no page holds its titles alone;
// lines a procedure keeps together are held until their block is complete and move to the next
// page whole when the current one cannot take them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zoq::host {

class listing {
 public:
  static constexpr int kTitleLines = 10;

  listing(std::FILE* out, int32_t page_size, int32_t line_size)
      : out_(out), page_size_(page_size), line_size_(line_size) {}

  std::string& current() { return line_; }
  void end_line();
  void new_page();
  // The next `lines` lines, the open one first, go on one page. Asked again before they are all
  // ended, the block runs on to the farther end, so a heading kept with the line after it stays
  // with that line's own block.
  void keep_lines(int32_t lines);
  void set_title(int32_t line, std::string text);  // line 0 clears every title
  void finish_step();                              // ends a line left open
  int32_t pages() const { return page_; }

 private:
  void emit(const std::string& text);
  void release_held();
  void start_page();

  std::FILE* out_;
  int32_t page_size_;
  int32_t line_size_;
  std::string line_;
  std::array<std::string, kTitleLines> titles_{};
  std::vector<std::string> held_;  // the lines of the open block, cut to the line size
  int32_t held_left_ = 0;          // lines still to come in the open block
  int32_t page_ = 0;
  int32_t lines_on_page_ = 0;
  int32_t heading_lines_ = 0;   // the titles of the current page and the blank line under them
  bool page_pending_ = true;    // a new page asked for: the next line opens it
  bool break_pending_ = false;  // a block did not fit: the next line that is not blank opens one
};

}  // namespace zoq::host
