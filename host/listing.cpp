#include "host/listing.h"

namespace zoq::host {

void listing::set_title(int32_t line, std::string text) {
  // A held block belongs under the titles it was printed under.
  release_held();
  if (line == 0) {
    titles_.fill({});
    return;
  }
  if (line < 1 || line > kTitleLines) return;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  titles_[line - 1] = std::move(text);
}

void listing::new_page() {
  release_held();
  page_pending_ = true;
}

void listing::keep_lines(int32_t lines) {
  if (lines > held_left_) held_left_ = lines;
}

void listing::start_page() {
  if (page_ > 0) std::fputc('\f', out_);
  ++page_;
  lines_on_page_ = 0;
  page_pending_ = false;
  break_pending_ = false;
  int last = 0;
  for (int k = 0; k < kTitleLines; ++k)
    if (!titles_[k].empty()) last = k + 1;
  for (int k = 0; k < last; ++k) {
    std::string t = titles_[k].substr(0, static_cast<size_t>(line_size_));
    std::fputs(t.c_str(), out_);
    std::fputc('\n', out_);
    ++lines_on_page_;
  }
  std::fputc('\n', out_);
  ++lines_on_page_;
  heading_lines_ = lines_on_page_;
}

void listing::emit(const std::string& text) {
  const bool full = lines_on_page_ >= page_size_ || break_pending_;
  // A blank line at a page's foot separates nothing from what the next page shows under its
  // titles; written there it would open a page of titles alone when nothing follows.
  if (text.empty() && full && !page_pending_) return;
  if (page_pending_ || full) start_page();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  ++lines_on_page_;
}

void listing::release_held() {
  held_left_ = 0;
  if (held_.empty()) return;
  // A page that holds only its titles would gain nothing from a break: a block longer than a
  // page runs on from it.
  const auto n = static_cast<int64_t>(held_.size());
  if (!page_pending_ && lines_on_page_ > heading_lines_ && lines_on_page_ + n > page_size_)
    break_pending_ = true;
  for (const std::string& text : held_) emit(text);
  held_.clear();
}

void listing::end_line() {
  std::string text;
  text.swap(line_);
  for (char& c : text)
    if (c == '\0' || c == '\n' || c == '\r' || c == '\f') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Lines wider than the line size continue on the next line rather than losing their end.
  size_t pos = 0;
  const size_t width = static_cast<size_t>(line_size_);
  do {
    if (held_left_ > 0)
      held_.push_back(text.substr(pos, width));
    else
      emit(text.substr(pos, width));
    pos += width;
  } while (pos < text.size());
  if (held_left_ > 0 && --held_left_ == 0) release_held();
}

void listing::finish_step() {
  if (!line_.empty()) end_line();
  release_held();
  std::fflush(out_);
}

}  // namespace zoq::host
