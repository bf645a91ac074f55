#pragma once
// The roll-back of a commit that a run left unfinished, tried by the next reader or writer of the
// data directory with its lock held exclusively.
#include <filesystem>
#include <string>

#include "host/directory_notes.h"

namespace zoq::host {

// What became of a journal that a commit left, once its roll-back was tried with the lock held
// exclusively: rolled back; kept, while the roll-back cannot be made; or no journal at all, since
// it is no regular file or larger than any journal, which stays as it stands.
enum class recovery { rolled_back, kept, foreign };
// `dir_fd`: the data directory's descriptor, through which every name is taken; `why` gets the
// reason of a roll-back that cannot be made.
recovery recover(const std::filesystem::path& dir, int dir_fd, directory_notes* notes,
                 std::string* why = nullptr);
// What is said when a journal cannot be removed (`error`) once the data sets it names stand as
// they will: the journal is left for the next run, which finishes the commit or, where it was
// undone (`rolled_back`), the roll-back. `data_sets`: what readers get meanwhile.
std::string journal_left_warning(const std::filesystem::path& dir, int error, bool rolled_back,
                                 const std::string& data_sets);

}  // namespace zoq::host
