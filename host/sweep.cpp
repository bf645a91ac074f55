// The start-up sweep of the temporaries that earlier runs left in the data directory.
#include "host/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include "host/directory_lock.h"
#include "host/journal.h"
#include "host/roll_back.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// Removes a temporary file that an earlier run left: 1 where it was one.
int sweep_temporary(const fs::directory_entry& f, fs::file_time_type run_start) {
  std::error_code fec;
  if (!f.is_regular_file(fec) || f.last_write_time(fec) >= run_start || fec) return 0;
  // A file its writer still holds stays, whatever its age and wherever the writer runs.
  int held = -1;
  if (!lock_if_free(f.path(), held)) return 0;
  // Another user's files are theirs to remove.
  struct stat st{};
  const bool gone =
      ::fstat(held, &st) == 0 && st.st_uid == ::geteuid() && fs::remove(f.path(), fec);
  release_lock(held);
  return gone ? 1 : 0;
}

// A step's private directory that an earlier run left: only this user's (never one a link leads
// to), only zhost's files in it, and the directory itself once empty.
int sweep_private_dir(const fs::path& p, fs::file_time_type run_start, bool keep_backups) {
  if (!own_private_dir(p)) return 0;
  // Told before its files go, which changes it: a live step's directory is newer than the run,
  // or holds a locked file.
  std::error_code tec;
  const bool old = fs::last_write_time(p, tec) < run_start && !tec;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (temporary_name(n) && !(keep_backups && n.ends_with(".old")))
      removed += sweep_temporary(*it, run_start);
  }
  if (old) ::rmdir(p.c_str());
  return removed;
}

}  // namespace

int sweep_stale_temporaries(const fs::path& dir, fs::file_time_type run_start,
                            directory_notes* notes) {
  directory_lock lock(dir, true);
  if (lock.gave_up()) {
    note(notes, "WARNING: No temporary file left by earlier runs was removed: " + lock.refusal() +
                    ".");
    return 0;
  }
  const bool kept = journal_present(lock) && recover(dir, notes) == recovery::kept;
  // A journal that cannot be read may name any file here.
  if (kept && !read_journal(dir)) return 0;
  // While anything stands at the journal's name (a journal kept, a link, a file of no commit),
  // what the directory's commits did is unknown, and any backup may be the only copy of a data
  // set as it was: the journal names it, or would have named it before it was damaged.
  const bool keep_backups = journal_present(lock);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (private_dir_name(n)) {
      removed += sweep_private_dir(it->path(), run_start, keep_backups);
      continue;
    }
    if (!temporary_name(n) ||
        (keep_backups && n.size() > 4 && n.compare(n.size() - 4, 4, ".old") == 0))
      continue;
    removed += sweep_temporary(*it, run_start);
  }
  return removed;
}

}  // namespace zoq::host
