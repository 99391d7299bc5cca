#pragma once
// One directory of a file store as the file-list notification needs it.
//
// Threads: no state; any thread may call it.

#include <cstdint>
#include <string>
#include <vector>

struct FileListEntry {
  std::string name;      // without any directory part
  uint64_t size = 0;     // 0 for a directory
  uint32_t type = 1;     // 0 directory, 1 anything else
  int64_t datetime = 0;  // last write, whole seconds since 1970 UTC
};

namespace FileListManager {

// The entries in the file system's order. `error`: 0 (also for an empty
// directory), ERROR_file_not_found when the path does not exist, ERROR_file_input_output_error when the existence test
// or the iteration fails (the entries collected until then are returned).
// Entries that vanish or cannot be read are logged and left out.
std::vector<FileListEntry> getFileList(const std::string& path, uint32_t& error);

}  // namespace FileListManager
