#pragma once
// The data directory of a run, opened once: its lock, its readers, the steps' private
// directories, the commits, the journal and the sweep all act through this one descriptor, never
// through the directory's path, which another user who may write its parent could lead elsewhere
// at any moment (a rename, or an exchange with a link of theirs).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zoq::host {

class data_directory {
 public:
  data_directory() = default;  // none: every phase refuses it
  // Opens `path` (implicit, so that a caller with a path alone opens it for that call). A
  // symbolic link at its last name is followed only where it is this user's, or where no other
  // user may write the directory it stands in (or it is that directory's owner's), as a data
  // set's link is; a directory that may not be listed is still opened, to be searched (its steps
  // stop at its lock, which needs it read, and say so).
  data_directory(const std::filesystem::path& path);  // NOLINT(google-explicit-constructor)

  // The path it was opened by, for messages.
  const std::filesystem::path& path() const;
  // The directory, -1 where it could not be opened; a descriptor that may only search (O_PATH)
  // where it may not be read.
  int fd() const;
  // Empty while the directory is open and its path still names it (the same device and inode);
  // else why nothing may be read or written through it: "the data directory D cannot be opened:
  // reason", "... is a symbolic link of another user ...", or that its path now leads elsewhere,
  // so that a step says so instead of going on in a directory its user does not see at that path.
  std::string refusal() const;
  // Whether the directory is open and its path still names it, asking for no storage.
  bool still_named() const noexcept;
  // That its path no longer names it, for a phase that found so (refusal() may find it named
  // again by the time it looks).
  std::string moved_text() const;
  // `why` a call in it failed, or refusal() where its path no longer names it: a directory removed
  // or renamed during a step fails the step's calls with reasons (ENOENT) that name files its
  // user never touched.
  std::string unless_moved(std::string why) const;
  // What kept it from opening, without the directory's name: the system's reason, or that it is a
  // link of another user's (foreign_link()); empty where it is open.
  std::string open_error() const;
  bool foreign_link() const;

 private:
  struct state;
  std::shared_ptr<const state> s_;
};

}  // namespace zoq::host
