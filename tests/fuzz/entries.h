#pragma once
// Entries that feed arbitrary bytes to the parsers of the system's inputs: CSV data sets, their
// sidecars, program text and START=/RESTRICT= data sets. Each returns normally on every input,
// accepted or refused; a crash, a sanitizer report or a broken invariant (a trap) is a finding.
// The libFuzzer executables and the corpus replay both call them.
#include <cstddef>
#include <cstdint>

namespace zoq::fuzz {

// A data set's CSV file, read without a sidecar.
void csv_entry(const uint8_t* data, size_t size);
// A data set's CSV file (the bytes after the first) read whole, in short reads of 1 to 64 bytes
// (the first byte picks), and, when it holds no quote or carriage return, with CRLF line breaks:
// every read must give the same data set or the same message.
void csv_reads_entry(const uint8_t* data, size_t size);
// A sidecar; the bytes after the first NUL, when there is one, are the data set it describes,
// else a small data set of three variables.
void sidecar_entry(const uint8_t* data, size_t size);
// A program: its steps, and the statements of the PROC ZAB and PROC ZOQ steps parsed against
// their grammars over a small data set.
void program_entry(const uint8_t* data, size_t size);
// A START= or RESTRICT= data set of either procedure, read for a small model through the host's
// services: the first byte picks the data set (bit 0) and the procedure (bit 1); the rest is the
// CSV file, then after a NUL its sidecar.
void start_entry(const uint8_t* data, size_t size);

struct entry {
  const char* name;  // also the corpus folder
  void (*run)(const uint8_t*, size_t);
};
inline constexpr entry kEntries[] = {{"csv", csv_entry},
                                     {"csv_reads", csv_reads_entry},
                                     {"sidecar", sidecar_entry},
                                     {"program", program_entry},
                                     {"start", start_entry}};

}  // namespace zoq::fuzz
