#pragma once
// The data directory and the private directories of steps in it, as a later run's roll-back, its
// search for backups and its sweep take them: each through a descriptor, a private directory
// opened without following a link and checked once to be this user's and closed to others, and
// every name resolved relative to a descriptor, so that nothing outside the data directory is
// touched whatever another user renames meanwhile.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/journal.h"
#include "host/look.h"

namespace zoq::host {

// The names in the directory of `dir_fd` (itself stays open and unmoved), but "." and "..";
// none where it cannot be listed.
std::vector<std::string> names_in(int dir_fd);

// Whether two names hold one file, or files of the same bytes (a backup copied where links are
// not to be had, or a copy of the directory that did not keep its links). `why`, where given,
// gets the reason a look or a read failed otherwise than ENOENT ("cannot look at NAME: reason"),
// for which the answer is no answer.
bool same_file(int a_at, const std::string& a, int b_at, const std::string& b,
               std::string* why = nullptr);

// The private directories a journal names, opened each once, relative to the data directory's
// descriptor `dir_fd` (which stays the caller's), and closed with this.
class backup_dirs {
 public:
  explicit backup_dirs(int dir_fd) : dir_fd_(dir_fd) {}
  ~backup_dirs();
  backup_dirs(const backup_dirs&) = delete;
  backup_dirs& operator=(const backup_dirs&) = delete;
  int dir_fd() const { return dir_fd_; }
  // The descriptor of the private directory `name` of the data directory: -1 with errno ENOENT
  // where nothing stands there, EPERM where what stands there is no directory of this user's
  // closed to others (a link included), or the error of the open.
  int private_fd(const std::string& name);
  // The directory that `backup` (as a journal names it: PRIVATE/NAME, or NAME beside the data
  // sets as earlier versions kept it) stands in, and its name there (`leaf`); -1 as above.
  int at(const std::string& backup, std::string& leaf);
  // What stands there: absent too where its private directory is gone or is no directory of
  // this user's (no backup of ours can stand in it); unknown where that directory or the name
  // cannot be looked at.
  look look_backup(const std::string& backup);
  // Whether a regular file stands there (a link put at its name leads anywhere).
  bool regular(const std::string& backup) { return look_backup(backup).regular(); }
  std::optional<file_id> identity(const std::string& backup);
  // Renames a backup to `to` in the data directory (or links it there, `link`); removes one.
  // -1 with errno set on failure.
  int move(const std::string& backup, const std::string& to, bool link);
  int remove(const std::string& backup);

 private:
  int dir_fd_;
  std::map<std::string, int> opened_;  // a descriptor, or -errno
};

}  // namespace zoq::host
