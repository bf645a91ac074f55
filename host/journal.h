#pragma once
// The journal that a commit keeps in the data directory while it renames: the files it names,
// how it is read, written and removed, and the commit's calls that tests may fail.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/data_directory.h"
#include "host/look.h"
#include "host/outcome.h"
#include "host/temporaries.h"

namespace zoq::host {

// Test hooks: replace rename(2) in commits and their roll-backs, and fsync(2), which a commit may
// call from several threads at once, so that a test can fail any step of one (set_commit_stat in
// look.h fails a look). Null restores the system's call.
// A rename is renameat(2): a commit renames from its private directory's descriptor.
using rename_function = int (*)(int from_dir, const char* from, int to_dir, const char* to);
void set_commit_rename(rename_function f);
using sync_function = int (*)(int fd);
void set_commit_sync(sync_function f);
int commit_rename(int from_dir, const char* from, int to_dir, const char* to);
int commit_sync(int fd);
// Test hook: called with the call's name ("rename", "link", "unlink", "rmdir") before every call
// of a commit or a roll-back that changes a directory; an error number it returns fails that
// call with it (0: the call is made). Null: none.
using call_hook = int (*)(const char* call);
void set_commit_call_hook(call_hook f);
// linkat(2) and unlinkat(2) (AT_REMOVEDIR: rmdir), after that hook.
int commit_link(int from_dir, const char* from, int to_dir, const char* to);
int commit_unlink(int dir, const char* name, int flags);
// Test hook: replaces read(2) wherever a commit, a roll-back or a reader of the journal reads
// what a file holds (the journal, content_at, a copy standing in for a backup), so that a test
// can fail any such read. Null restores the system's call.
using read_function = ssize_t (*)(int fd, void* buf, size_t n);
void set_commit_read(read_function f);
ssize_t commit_read(int fd, void* buf, size_t n);
// Test hook: replaces fstat(2) of a file opened there to be read alike. Null restores it.
using fstat_function = int (*)(int fd, struct stat* st);
void set_commit_fstat(fstat_function f);
int commit_fstat(int fd, struct stat* st);

// Which file stands at a name, where it stands: a file replaced, or edited in place, is another
// one. The device and the inode are not the data's: a copy of the directory, or its file system
// mounted again, gives the same file others.
struct file_id {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, sec = 0, nsec = 0;
  bool operator==(const file_id&) const = default;
};
// Of a name in the directory of `at`, never following a link at it; none where the look
// fails, errno saying why.
std::optional<file_id> identity_at(int at, const std::string& name);
// Whether nothing stands at a name: only ENOENT says so; a look that fails otherwise (EIO, EACCES)
// cannot tell, and is not taken for nothing.
bool nothing_at(int at, const std::string& name);

// What a file holds, wherever it stands: its size and the digest of its bytes.
struct content_id {
  int64_t size = 0;
  uint64_t digest = 0;
  bool operator==(const content_id&) const = default;
};
// Of a regular file; none for anything else, or a file that cannot be read (`error`, where
// given: the system's reason it could not be opened or read, 0 for anything else). Where `seen`
// is given (what a look at the name found), a name that came to hold another file, or none,
// meanwhile is none too, `error` kNotTheFileLookedAt: its bytes would be taken for that file's.
constexpr int kNotTheFileLookedAt = -1;
std::optional<content_id> content_at(int at, const std::string& name, int* error = nullptr,
                                     const struct stat* seen = nullptr);
// "cannot read NAME: reason", or that NAME came to hold another file, for an `error` of content_at.
std::string read_error_text(const std::string& name, int error);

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

// What a journal holds: the lines that a commit of this version or an earlier one writes, with
// their numbers; any other line is void, and `voided` gets the warning that says so, for nothing
// it names is touched.
struct journal_lines {
  std::vector<journal_entry> entries;
  std::vector<int> numbers;
  std::vector<std::string> voided;
  std::set<std::string> void_data_sets;  // named by void lines
  // Its commit made every rename and found each name holding its file: the journal's last line
  // is `done`, put there before the journal's removal, which may fail. Journals of earlier
  // versions have no such line.
  bool done = false;
};
// The journal of the data directory `dir_fd` (`dir`: its name, for messages); none where its name
// holds no journal of this user's (no regular file, or one larger than any journal), or one that
// cannot be read (`error` set).
std::optional<journal_lines> read_journal(const std::filesystem::path& dir, int dir_fd,
                                          int* error = nullptr);
// "Line N of DIR/.zhost-journal", for the warnings on it.
std::string journal_where(const std::filesystem::path& dir, int number);
// The data set (its name in capitals) of a file a journal names, and whether a name is a data
// set's CSV file or sidecar; the data sets of entries, in their order.
std::string data_set_of(const std::string& file);
bool data_set_file(const std::string& n);
std::vector<std::string> data_sets_of(const std::vector<journal_entry>& entries);

// What stands at the journal's name of the directory whose lock is held, looked at through the
// run's descriptor of it: an unknown (the look failed, EIO, EACCES) stops whatever depends on it,
// since a journal may stand there.
look look_at_journal(const data_directory& dir);
// "cannot tell whether an earlier run left an unfinished commit (cannot look at DIR/.zhost-journal:
// reason)", for an unknown look at the journal.
std::string journal_unknown_text(const std::filesystem::path& dir, const look& l);
// Puts the journal in place at once, written through to the disk before any rename, readable by
// whoever reads the data sets (`mask`: the process's umask): written in the commit's private
// directory `temp_dir` and renamed from there (`dir_fd`: the data directory). `done` gets a
// temporary there of the same journal marked done, on the disk too, which mark_journal_done
// renames over it once the commit's renames are made, asking for nothing more.
outcome write_journal(const std::filesystem::path& dir, int dir_fd,
                      const std::vector<journal_entry>& entries, mode_t mask,
                      const private_dir& temp_dir, std::filesystem::path& done);
// Renames the journal marked done (`done`, in `temp_dir`) over the journal of the data directory
// `dir_fd`, and clears `done`, asking for no storage: 0, or the error of the rename.
int mark_journal_done(const private_dir& temp_dir, std::filesystem::path& done, int dir_fd) noexcept;
// The journal's name in `dir`.
std::filesystem::path journal_path(const std::filesystem::path& dir);
// The end of a commit: from now on its new data sets count. Removes the journal of the data
// directory `dir_fd`, asking for no storage: 0, or the error of the removal.
int remove_journal_at(int dir_fd) noexcept;
// What a commit says when the journal's name in the data directory `dir_fd` holds no journal.
std::string foreign_journal_text(const std::filesystem::path& dir, int dir_fd);

}  // namespace zoq::host
