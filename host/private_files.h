#pragma once
// What a step keeps in its private directory, as the roll-back and the sweep of a later run find
// it: backups named by a journal, taken only through a private directory of this user's that no
// other may enter, and the temporaries and directories that runs cut short left.
#include <filesystem>
#include <string>

namespace zoq::host {

// Whether `backup` (as a journal names it, under `dir`) is a regular file, in a private directory
// only where that directory is this user's and no other may enter it: another user may have put a
// directory of theirs at its name.
bool backup_at(const std::filesystem::path& dir, const std::string& backup);
// Renames a backup to `to` (or links it there, `link`) through the descriptor of its private
// directory, opened once it is seen to be this user's and closed to others; as rename(2) and
// link(2) for a backup of an earlier version, beside the data sets. -1 with errno set on failure.
int move_backup(const std::filesystem::path& dir, const std::string& backup,
                const std::filesystem::path& to, bool link);
// Removes a temporary file that an earlier run left, older than `run_start` and held by no
// writer: 1 where it did.
int sweep_temporary(const std::filesystem::directory_entry& f,
                    std::filesystem::file_time_type run_start);
// Removes what an earlier run left in a private directory of this user's (never one a link
// leads to), only zhost's files, backups only where `keep_backups` is false, and the directory
// itself once empty. Returns how many files went.
int sweep_private_dir(const std::filesystem::path& p, std::filesystem::file_time_type run_start,
                      bool keep_backups);

}  // namespace zoq::host
