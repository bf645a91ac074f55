#pragma once
// This process's temporary files beside their final places in the data directory, and the
// signals that end a run: SIGINT and SIGTERM remove the temporaries, but never in the middle of a
// step that must not be cut (a commit, a roll-back, the making of a temporary).
#include <filesystem>
#include <string>

#include "host/outcome.h"

namespace zoq::host {

// Removes the temporary files of this process when SIGINT or SIGTERM ends it; a signal that
// arrives, at whichever thread, while a step held by signals_held is under way ends the process
// once the last such step is done.
void remove_temporaries_on_signals();

// Removes the temporary files of this process, asking for no storage and taking no lock: for a
// run that ends while no commit is under way.
void remove_temporaries_now() noexcept;

// Holds off the signals that end a run for as long as it lives.
class signals_held {
 public:
  signals_held();
  ~signals_held();
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
};

// A step's private directory inside the data directory (.zhost-step-PID-XXXXXX, mode 0700): no
// other user can enter it, so its temporaries and backups cannot be moved, exchanged or replaced
// between a check and a rename. `fd` is the directory itself, whatever its name comes to be.
struct private_dir {
  std::filesystem::path path;
  int fd = -1;
  int parent = -1;  // the data directory it was made in (the caller's), by which it is removed
  std::string name() const { return path.filename().string(); }
};
// Makes it in `dir` (the caller holds the directory's lock, so that no sweep takes it while it is
// empty); it fails where the name exists, and is removed when a signal ends the run.
// `dir_fd`: the data directory's descriptor, in which it is made and opened without following a
// link.
outcome make_private_dir(const std::filesystem::path& dir, int dir_fd, private_dir& out);
// Removes it if empty (what a kept journal names stays, for the roll-back), by its name in the
// data directory's descriptor it was made in, and closes it.
void remove_private_dir(private_dir& d) noexcept;
// Whether a name is of a private directory that zhost makes.
bool private_dir_name(const std::string& n);
// Opens the private directory `name` of the data directory `dir_fd`, never through a link, and
// checks once that it is a directory of this user's that no other may enter: its descriptor, or
// -1 with errno ENOENT where nothing stands there, EPERM where what stands there is no such
// directory, or the error of the open.
int open_private_dir(int dir_fd, const std::string& name);

// Makes a temporary file `out` for `name` in the private directory `in`, relative to its
// descriptor (whatever its name comes to be), locked for as long as the writer
// keeps `fd` (or a duplicate of it) open: the sweep of another run removes only files it can lock,
// whatever the process or machine the writer runs on. The caller holds the directory's lock, so
// that no sweep finds the file before it is locked.
outcome make_temp(const private_dir& in, const std::string& name, std::filesystem::path& out,
                  int& fd);
// Removes a temporary file made in the directory of `dir_fd`, if any, by its name there (the
// last of `p`), and clears `p`. Asks for no storage: a failed step removes its temporaries while it unwinds,
// perhaps from storage that ran short.
void remove_temp_at(int dir_fd, std::filesystem::path& p) noexcept;
// The last name of a path, found in place: asks for no storage.
const char* leaf_of(const std::filesystem::path& p) noexcept;
// A temporary of the directory `dir_fd` that became a data set: no signal removes it any more.
void forget_temp(int dir_fd, const std::filesystem::path& p) noexcept;
// Closes a lock's descriptor, if any, and sets it to -1.
void release_lock(int& fd);
// Whether a hidden file name is of a temporary that zhost makes (a backup of a commit included),
// or one of earlier versions.
bool temporary_name(const std::string& n);
// Whether `backup` is a name that a commit gives the backup of the data set file `file`:
// PRIVATE/.FILE.zhost-PID-XXXXXX.old in a private directory, or .FILE.zhost-PID-XXXXXX.old beside
// it as earlier versions made it; the only files besides its own that a roll-back removes.
bool backup_name_of(const std::string& file, const std::string& backup);

}  // namespace zoq::host
