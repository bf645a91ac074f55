#include "host/listing.h"

namespace zoq::host {

void listing::set_title(int32_t line, std::string text) {
  if (line == 0) {
    titles_.fill({});
    return;
  }
  if (line < 1 || line > kTitleLines) return;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  titles_[line - 1] = std::move(text);
}

void listing::start_page() {
  if (page_ > 0) std::fputc('\f', out_);
  ++page_;
  lines_on_page_ = 0;
  page_pending_ = false;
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
}

void listing::emit(const std::string& text) {
  if (page_pending_ || lines_on_page_ >= page_size_) start_page();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  ++lines_on_page_;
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
    emit(text.substr(pos, width));
    pos += width;
  } while (pos < text.size());
}

void listing::finish_step() {
  if (!line_.empty()) end_line();
  std::fflush(out_);
}

}  // namespace zoq::host
