#pragma once
// The data directory that runs share: its lock, the journal that a commit keeps while it
// renames, the roll-back of a commit that a run left unfinished, the opening of a data set's two
// files and the sweep of the temporaries that earlier runs left.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/directory_lock.h"
#include "host/outcome.h"
#include "host/temporaries.h"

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

// Opens DIR/STEM.csv and DIR/STEM.meta.csv as one commit left them (-1 for a file that is not
// there), without blocking (whatever the file is; its type is the caller's to check, and a socket,
// which cannot be opened, gives a descriptor of its name that fstat takes), under the
// directory's lock, rolling back a commit that a run left unfinished. While such a commit cannot
// be rolled back (a read-only directory), its data sets are read as they were before it. What was
// found goes to `notes` (null: not wanted). `csv_error`, `meta_error`: the error of a name that
// holds something that cannot be opened (a symbolic link that leads to no file, a file without
// read permission), 0 when none.
// A failure: the wait for the directory's lock reached its bound. An error kForeignLink: another
// user's symbolic link in a directory that others may write, which is not followed.
constexpr int kForeignLink = -2;
outcome open_data_set_files(const std::filesystem::path& dir, const std::string& stem,
                            int& csv_fd, int& meta_fd, int& csv_error, int& meta_error,
                            directory_notes* notes);

// Removes zhost's temporary files of the data directory, older than `run_start`, that no writer
// holds locked (and rolls back a commit that a run left unfinished; the backups of a commit that
// cannot be rolled back stay). Returns how many were removed.
int sweep_stale_temporaries(const std::filesystem::path& dir,
                            std::filesystem::file_time_type run_start,
                            directory_notes* notes = nullptr);

// Where recover() sends what it found before it removes the journal, their only record besides:
// to the log, through to its file. Once written they leave the caller's notes; with none set
// (the default) they stay there.
using notes_writer = void (*)(void* context, const directory_notes& notes);
void set_notes_writer(notes_writer f, void* context);
// Sends notes to that writer at once (a wait for the directory's lock); none set, they are lost.
void write_notes_now(const directory_notes& notes);

// Test hooks: replace rename(2) in commits and their roll-backs, and fsync(2), which a commit may
// call from several threads at once, so that a test can fail any step of one. Null restores the
// system's call.
// A rename is renameat(2): a commit renames from its private directory's descriptor.
using rename_function = int (*)(int from_dir, const char* from, int to_dir, const char* to);
void set_commit_rename(rename_function f);
using sync_function = int (*)(int fd);
void set_commit_sync(sync_function f);
int commit_rename(int from_dir, const char* from, int to_dir, const char* to);
int commit_sync(int fd);

// Which file stands at a name, where it stands: a file replaced, or edited in place, is another
// one. The device and the inode are not the data's: a copy of the directory, or its file system
// mounted again, gives the same file others.
struct file_id {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, sec = 0, nsec = 0;
  bool operator==(const file_id&) const = default;
};
std::optional<file_id> identity_of(const std::filesystem::path& p);

// What a file holds, wherever it stands: its size and the digest of its bytes.
struct content_id {
  int64_t size = 0;
  uint64_t digest = 0;
  bool operator==(const content_id&) const = default;
};
// Of a regular file; none for anything else, or a file that cannot be read.
std::optional<content_id> content_of(const std::filesystem::path& p);

// One file of a commit: its name, the hidden backup of what it replaces (empty when nothing was
// there; PRIVATE/.NAME.zhost-PID-XXXXXX.old in the commit's private directory, or beside the
// data set in journals of earlier versions) and which file the commit made, so that its roll-back undoes only that. Journals of
// earlier versions name the files only, or tell them by where they stood.
struct journal_entry {
  enum class form { names, places, contents };
  std::string final_name;
  std::string backup;
  form by = form::contents;
  std::optional<content_id> made = {};       // what the commit renames to final_name
  std::optional<file_id> made_at = {};       // earlier versions: the file it renames there,
  std::optional<file_id> before = {}, kept = {};  // the one that stood there and its backup
};

// Whether something stands at the journal's name of the directory whose lock is held.
bool journal_present(const directory_lock& lock);
// What became of a journal that a commit left, once its roll-back was tried with the lock held
// exclusively: rolled back; kept, while the roll-back cannot be made; or no journal at all, since
// it is no regular file or larger than any journal, which stays as it stands.
enum class recovery { rolled_back, kept, foreign };
recovery recover(const std::filesystem::path& dir, directory_notes* notes);
// Puts the journal in place at once, written through to the disk before any rename, readable by
// whoever reads the data sets (`mask`: the process's umask): written in the commit's private
// directory `temp_dir` and renamed from there (`dir_fd`: the data directory).
outcome write_journal(const std::filesystem::path& dir, int dir_fd,
                      const std::vector<journal_entry>& entries, mode_t mask,
                      const private_dir& temp_dir);
// The end of a commit: from now on its new data sets count.
void remove_journal(const std::filesystem::path& dir);
// The journal's name in `dir`, and its removal by that name, which asks for no storage.
std::filesystem::path journal_path(const std::filesystem::path& dir);
void remove_journal_at(const std::filesystem::path& journal) noexcept;
// What a commit says when the journal's name holds no journal.
std::string foreign_journal_text(const std::filesystem::path& dir);

}  // namespace zoq::host
