#pragma once
// The opening of a data set's two files in the data directory that runs share, under its lock,
// after the roll-back of a commit that a run left unfinished.
#include <filesystem>
#include <string>

#include "host/data_directory.h"
#include "host/directory_notes.h"
#include "host/outcome.h"

namespace zoq::host {

// Opens STEM.csv and STEM.meta.csv of the data directory as one commit left them (-1 for a file that is not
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
outcome open_data_set_files(const data_directory& dir, const std::string& stem,
                            int& csv_fd, int& meta_fd, int& csv_error, int& meta_error,
                            directory_notes* notes);

}  // namespace zoq::host
