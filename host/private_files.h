#pragma once
// The backups that a journal names in a step's private directory, as the roll-back of a later run
// takes them: only through a private directory of this user's that no other may enter.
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

}  // namespace zoq::host
