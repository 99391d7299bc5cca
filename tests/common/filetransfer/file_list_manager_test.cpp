// Listing one directory of a file store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/filetransfer/file_list_manager.h"
#include "common/ids/error_codes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Lists a real temporary directory and checks the entries and the error code that come back. The
// entries are sorted by name before they are compared, because directory iteration has no fixed
// order. Files have type 1 and their size, directories type 0 and size 0.
TEST(FileListManager, ListsFilesAndDirectoriesWithWholeSecondTimes) {
  TempDir dir;
  std::ofstream(dir.file("a.bin")) << "12345";
  fs::create_directory(dir.file("sub"));
  std::ofstream(dir.file("bad\xff")) << "x";
  // 0.9 s after a whole second: the fraction is dropped, not rounded up.
  const auto at = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                                    std::chrono::milliseconds(900));
  fs::last_write_time(dir.file("a.bin"), at);

  // Starts at a value that is not expected, so the check also proves that success writes the code.
  uint32_t error = 99;
  std::vector<FileListEntry> entries = FileListManager::getFileList(dir.path().string(), error);
  EXPECT_EQ(error, ERROR_ok);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u) << "the name that is not UTF-8 is left out";
  EXPECT_EQ(entries[0].name, "a.bin");
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[0].type, 1u);
  EXPECT_EQ(entries[0].datetime, 1700000000);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(entries[1].type, 0u);
}

// Both directories give an empty list, so a caller can tell a missing one from an empty one only
// by the error code.
TEST(FileListManager, EmptyAndMissingDirectories) {
  TempDir dir;
  uint32_t error = 99;
  EXPECT_TRUE(FileListManager::getFileList(dir.path().string(), error).empty());
  EXPECT_EQ(error, ERROR_ok);
  EXPECT_TRUE(FileListManager::getFileList(dir.file("none"), error).empty());
  EXPECT_EQ(error, ERROR_file_not_found);
}

}  // namespace
