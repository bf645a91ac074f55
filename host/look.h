#pragma once
// A look at what stands at a name in a directory has three answers: something is there, nothing
// is (the system says ENOENT, and only then), or it cannot be told, with the system's reason
// (EIO, EACCES, ...). An unknown is never taken for nothing: what a commit or a roll-back would
// do on "nothing there" (clear a name, drop a backup, take no journal for none) could lose a
// data set.
#include <sys/stat.h>

#include <string>

namespace zoq::host {

struct look {
  enum class answer { there, absent, unknown };
  answer is = answer::unknown;
  int error = 0;       // the system's reason, where unknown
  struct stat st {};   // what stands there, where there
  bool there() const { return is == answer::there; }
  bool absent() const { return is == answer::absent; }
  bool unknown() const { return is == answer::unknown; }
  bool regular() const { return there() && S_ISREG(st.st_mode); }
};

// Test hook: replaces every look at what stands at a name (fstatat(2), never following a link),
// so that a test can fail any look of a commit, a roll-back or a reader. Null restores the call.
using stat_function = int (*)(int dir, const char* name, struct stat* st);
void set_commit_stat(stat_function f);
int commit_stat(int dir, const char* name, struct stat* st);

// Looks at `name` in the directory of `at`, never following a link there, through that hook.
look look_at(int at, const char* name);
inline look look_at(int at, const std::string& name) { return look_at(at, name.c_str()); }
// Whether two answers there are the same file (device and inode).
bool same_file_as(const look& a, const struct stat& b);
// "cannot look at WHAT: reason", for an unknown.
std::string unknown_text(const look& l, const std::string& what);

}  // namespace zoq::host
