#pragma once
// The data directory as runs share it: its lock, the commit journal and the reading of a data set
// while a commit that could not be rolled back still stands.
#include <filesystem>
#include <string>

namespace zoq::host {

// Opens DIR/STEM.csv and DIR/STEM.meta.csv as one commit left them (-1 for a file that is not
// there), under the directory's lock, rolling back a commit that a run left unfinished. While
// such a commit cannot be rolled back (a read-only directory), its data sets are read as they
// were before it.
void open_data_set_files(const std::filesystem::path& dir, const std::string& stem, int& csv_fd,
                         int& meta_fd);

}  // namespace zoq::host
