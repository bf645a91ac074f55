#pragma once
// The roll-back of a commit that a run left unfinished, tried by the next reader or writer of the
// data directory with its lock held exclusively.
#include <filesystem>

#include "host/directory_notes.h"

namespace zoq::host {

// What became of a journal that a commit left, once its roll-back was tried with the lock held
// exclusively: rolled back; kept, while the roll-back cannot be made; or no journal at all, since
// it is no regular file or larger than any journal, which stays as it stands.
enum class recovery { rolled_back, kept, foreign };
recovery recover(const std::filesystem::path& dir, directory_notes* notes);

}  // namespace zoq::host
