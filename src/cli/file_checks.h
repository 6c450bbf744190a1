// The files of the commands that read and write them (convert, info,
// program), the platform's part: one file a platform implements it
// (file_checks_posix.cpp, file_checks_win.cpp), chosen by the build;
// file_checks.cpp holds what they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whether two of the job's files are one: the same device and inode when
// both exist, the same path (made absolute, links resolved) when neither
// does. A character device (a terminal, /dev/null) may take two streams.
bool SameFile(const std::string& a, const std::string& b);

// Why a firmware file that the conversion refused cannot be taken, in
// plain words, from what the system says of it; `limit` is the largest
// file the job takes.
std::string FileRefusalReason(const char* path, size_t limit);

// Reads the whole of `path` (at most kImageBufferSize bytes) into `data`.
// An error message is printed and false returned otherwise.
bool ReadInput(const char* path, std::vector<uint8_t>& data);

// The rule every platform's ReadInput ends with: the `got` bytes read into
// `data` (asked for one byte more than the job takes) are the file when
// they are not too many and not none; `data` is cut to them. Otherwise the
// reason is printed and false returned.
bool TakeReadInput(const char* path, size_t got, std::vector<uint8_t>& data);

// Writes `data` to standard output as a whole; false on a write error.
bool WriteStandardOutput(const std::vector<uint8_t>& data);

// Where OUT's bytes go: `path` after following symbolic links (a link is
// written through to the file it names, which is replaced in its own
// folder), and whether a file is there now, with its status.
struct OutputTarget {
  std::string path;
  bool exists = false;
  unsigned mode = 0;  // its permissions, when it exists
};

// Follows the links of `out` as the system would to open it (a link that
// names a missing file names the file to make). Exit status 0 with `target`
// set; 2 with the line printed when OUT is something that must not be
// replaced, 1 when it cannot be examined.
int ResolveOutput(const std::string& out, OutputTarget& target);

// Writes `data` to `target` as a whole or not at all: a temporary file in
// the same directory is filled, synced and renamed over the target. IN and
// OUT may be the same file. A file that is replaced keeps its permissions.
bool WriteOutput(const OutputTarget& target, const std::vector<uint8_t>& data);
