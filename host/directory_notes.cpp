// The lines that the directory's routines have for the log, and where they go at once.
#include "host/directory_notes.h"

#include <atomic>

namespace zoq::host {
namespace {

std::atomic<notes_writer> g_notes_writer{nullptr};
std::atomic<void*> g_notes_context{nullptr};

}  // namespace

// A `once` line passes only the first time this log sees its text, because set::insert reports
// false for a repeat; other lines pass every time.
std::vector<std::string> directory_log::lines(const directory_notes& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes)
    if (!n.once || said_.insert(n.line).second) out.push_back(n.line);
  return out;
}

// The context is stored before the writer, so a caller that loads the new writer also finds its
// context.
void set_notes_writer(notes_writer f, void* context) {
  g_notes_context.store(context);
  g_notes_writer.store(f);
}

void write_notes_now(const directory_notes& notes) {
  if (const notes_writer write = g_notes_writer.load(); write != nullptr)
    write(g_notes_context.load(), notes);
}

void note(directory_notes* notes, std::string line, bool once) {
  if (notes != nullptr) notes->push_back({std::move(line), once});
}

// With no writer, a null pointer or no notes, nothing is written and the caller's notes are left
// as they are.
bool write_notes_and_forget(directory_notes* notes) {
  const notes_writer write = g_notes_writer.load();
  if (write == nullptr || notes == nullptr || notes->empty()) return false;
  write(g_notes_context.load(), *notes);
  notes->clear();
  return true;
}

}  // namespace zoq::host
