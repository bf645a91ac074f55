#pragma once
// What the directory's routines found (an unfinished commit rolled back or not, a lock waited
// for), as lines for the run's log, and the writer that takes them to the log at once.
#include <set>
#include <string>
#include <vector>

namespace zoq::host {

// A line for the log on what was found in the data directory (an unfinished commit rolled back
// or not). `once`: a line that every further try would repeat, logged once a run.
struct directory_note {
  std::string line;
  bool once = false;
};
using directory_notes = std::vector<directory_note>;

// The lines of a run's log that notes give: each `once` line the first time only.
class directory_log {
 public:
  std::vector<std::string> lines(const directory_notes& notes);

 private:
  std::set<std::string> said_;
};

// Adds a line to `notes` (null: not wanted).
void note(directory_notes* notes, std::string line, bool once = false);

// Where recover() sends what it found before it removes the journal, their only record besides:
// to the log, through to its file. Once written they leave the caller's notes; with none set
// (the default) they stay there.
using notes_writer = void (*)(void* context, const directory_notes& notes);
void set_notes_writer(notes_writer f, void* context);
// Sends notes to that writer at once (a wait for the directory's lock); none set, they are lost.
void write_notes_now(const directory_notes& notes);
// Sends `notes` to that writer and clears them, where one is set; false (they stay) otherwise.
bool write_notes_and_forget(directory_notes* notes);

}  // namespace zoq::host
