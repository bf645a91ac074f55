#pragma once
// The start-up sweep of what earlier runs left in the data directory.
#include <filesystem>

#include "host/data_directory.h"
#include "host/directory_notes.h"

namespace zoq::host {

// Removes zhost's temporary files of the data directory, older than `run_start`, that no writer
// holds locked (and rolls back a commit that a run left unfinished; the backups of a commit that
// cannot be rolled back stay). Returns how many were removed.
int sweep_stale_temporaries(const data_directory& dir,
                            std::filesystem::file_time_type run_start,
                            directory_notes* notes = nullptr);

}  // namespace zoq::host
