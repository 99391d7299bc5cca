/*
 * Runs the file helpers against a real directory tree and compares the returned codes, the state
 * of the disk and the log lines. Each fixture test gets a fresh temporary directory, fills it with
 * files, links, fifos or odd permissions, and then calls the helpers on it. The recording sink
 * matters because some failures, such as a missing file, must stay silent, while others must leave
 * exactly one line. Path checks and splitting work on text alone and need no directory.
 */
#include "common/custom_file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/ids/error_codes.h"
#include "recording_log_sink.h"

namespace fs = std::filesystem;
using namespace CustomFileHelpers;

namespace {

TEST(CheckVirtualPath, AcceptsOnlyCleanAbsolutePaths) {
  struct Case {
    std::string path;
    uint32_t expected;
  };
  // Only a component that is exactly "." or ".." is refused; "...b", "..b" and "b..." are ordinary
  // names. The last row passes its length so that the zero byte is part of the path.
  const Case cases[] = {
      {"/", ERROR_ok},
      {"/a/b/", ERROR_ok},
      {"/a/...b", ERROR_ok},
      {"/a/b.c", ERROR_ok},
      {"/.hidden", ERROR_ok},
      {"/a/..b/c..", ERROR_ok},
      {"/a/b...", ERROR_ok},
      {"", ERROR_invalid_file_path},
      {"a/b", ERROR_invalid_file_path},
      {"/a\\b", ERROR_invalid_file_path},
      {"/a//b", ERROR_invalid_file_path},
      {"//", ERROR_invalid_file_path},
      {"/a/./b", ERROR_invalid_file_path},
      {"/a/../b", ERROR_invalid_file_path},
      {"/.", ERROR_invalid_file_path},
      {"/..", ERROR_invalid_file_path},
      {"/a/..", ERROR_invalid_file_path},
      {"/a/.", ERROR_invalid_file_path},
      {std::string("/a\0b", 4), ERROR_invalid_file_path},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkVirtualPath(c.path), c.expected) << "'" << c.path << "'";
  }
}

TEST(PathParts, SplitAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* directory;
  };
  const Case cases[] = {
      {"name.txt", "name.txt", ""},
      {"", "", ""},
      {"/", "", "/"},
      {"/dir/", "", "/dir/"},
      {"/dir/sub/file", "file", "/dir/sub/"},
      {"rel/file", "file", "rel/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(getFileNamePart(c.path), c.fileName);
    EXPECT_EQ(getDirectoryPart(c.path), c.directory);
    // The directory keeps its trailing slash, so joining the two parts must restore the path.
    EXPECT_EQ(getDirectoryPart(c.path) + getFileNamePart(c.path), c.path);
  }
  EXPECT_EQ(toBackslashes("/a/b/c"), "/a/b/c");  // '/' is this system's separator
}

// Every test works in a directory of its own.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kl3_files_XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's writable buffer, and
    // root is read from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing when a step fails.
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
  }

  // The name must be relative: joining an absolute path would replace root.
  std::string path(const std::string& name) const { return (fs::path(root) / name).string(); }
  std::string writeFile(const std::string& name, const std::string& content) const {
    // The temporary stream is closed at the end of the statement, so the content is in place when
    // the path is returned.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  std::string makeDir(const std::string& name) const {
    fs::create_directories(path(name));
    return path(name);
  }
  // The target is stored as written: a relative one resolves from the link's own directory, and it
  // need not exist.
  void makeLink(const std::string& target, const std::string& name) const {
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
  }

  std::string root;
  RecordingLogSink log;
};

// Neither byte can occur in UTF-8. No file of this name is created, so the error codes expected
// for it come from the name check and not from a lookup.
const std::string kNotUtf8 = "\xff\xfe";

TEST_F(FileHelpersTest, FileSizeAndItsErrors) {
  writeFile("empty", "");
  writeFile("five", "12345");
  makeDir("dir");
  makeLink("five", "link");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint64_t size;
    uint32_t error;
  };
  const Case cases[] = {
      {path("empty"), 0, ERROR_ok},
      {path("five"), 5, ERROR_ok},
      {path("link"), 5, ERROR_ok},
      {path("fifo"), 0, ERROR_ok},  // opens without waiting for a writer
      {path("missing"), 0, ERROR_file_not_found},
      {path("five/below"), 0, ERROR_file_input_output_error},  // ENOTDIR
      {path("dir"), 0, ERROR_file_input_output_error},
      {path(kNotUtf8), 0, ERROR_invalid_file_name},
      {path("five") + std::string("\0x", 2), 0, ERROR_invalid_file_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t error = 12345;  // every outcome sets the code, success included
    EXPECT_EQ(getFileSize(c.path, error), c.size);
    EXPECT_EQ(error, c.error);
  }
  // These failures, ENOTDIR included, are reported through the code alone.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(FileHelpersTest, FileSizeWithoutReadPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string file = writeFile("secret", "x");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  uint32_t error = 0;
  EXPECT_EQ(getFileSize(file, error), 0u);
  EXPECT_EQ(error, ERROR_invalid_file_permissions);
}

TEST_F(FileHelpersTest, FileDateTimeAndItsErrors) {
  const std::string file = writeFile("file", "x");
  const std::string old = writeFile("old", "x");
  makeDir("dir");
  makeLink("file", "link");
  // The first entry, the access time, is left alone. The 999999999 ns must be dropped, not rounded
  // up to 1700000001.
  const timespec fileTimes[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), fileTimes, 0), 0);
  // 1.5 s before 1970: whole seconds round toward zero, to -1.
  const timespec oldTimes[2] = {{0, UTIME_OMIT}, {-2, 500000000}};
  // -2 s plus 0.5 s is -1.5 s, so reading the seconds field alone would give -2.
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), oldTimes, 0), 0);

  struct Case {
    std::string path;
    int64_t time;
    uint32_t error;
  };
  // The codes differ from those of getFileSize: a directory is an invalid file name here, and a
  // name that is not UTF-8 an invalid path.
  const Case cases[] = {
      {file, 1700000000, ERROR_ok},
      {path("link"), 1700000000, ERROR_ok},
      {old, -1, ERROR_ok},
      {path("missing"), 0, ERROR_file_not_found},
      {path("dir"), 0, ERROR_invalid_file_name},
      {path(kNotUtf8), 0, ERROR_invalid_file_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t error = 12345;
    EXPECT_EQ(getFileDateTime(c.path, error), c.time);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(log.lines.empty());

  uint32_t error = 0;
  EXPECT_EQ(getFileDateTime(path("file/below"), error), 0);  // ENOTDIR: a real failure
  EXPECT_EQ(error, ERROR_file_input_output_error);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LOG_ERROR);
  EXPECT_EQ(log.lines[0].channel, "FileHelp");
  EXPECT_EQ(log.lines[0].text, "Error getting FileDateTime Not a directory");
}

TEST_F(FileHelpersTest, CreateDirectoryMakesOneLevel) {
  const std::string dir = path("new");
  EXPECT_EQ(createDirectory(dir), ERROR_ok);
  EXPECT_TRUE(isDirectory(dir));
  EXPECT_EQ(createDirectory(dir), ERROR_file_already_exists);
  EXPECT_EQ(createDirectory(writeFile("file", "")), ERROR_file_already_exists);
  EXPECT_TRUE(log.lines.empty());

  // Only the last component may be created; the missing parent gives ENOENT, which the log line
  // carries.
  const std::string deep = path("missing/child");
  EXPECT_EQ(createDirectory(deep), ERROR_file_input_output_error);
  EXPECT_FALSE(isDirectory(deep));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LOG_ERROR);
  EXPECT_EQ(log.lines[0].channel, "FileHelp");
  EXPECT_EQ(log.lines[0].text, "CustomFileHelpers::createDirectory _wmkdir " + deep + " -1 " + std::to_string(ENOENT));

  // Cleared so that the count below covers the next call alone.
  log.lines.clear();
  EXPECT_EQ(createDirectory(path(kNotUtf8)), ERROR_invalid_file_path);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text,
            "CustomFileHelpers::createDirectory  dir: " + path(kNotUtf8) + " error: INVALID_UTF8_STRING");
}

TEST_F(FileHelpersTest, KindsFollowLinks) {
  const std::string file = writeFile("file", "x");
  const std::string dir = makeDir("dir");
  makeLink("file", "fileLink");
  makeLink("dir", "dirLink");
  makeLink("nowhere", "dangling");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool regular;
    bool directory;
  };
  // A fifo and /dev/null exist but are neither kind; a dangling link counts as missing because the
  // check looks at its target.
  const Case cases[] = {
      {file, true, false},
      {dir, false, true},
      {path("fileLink"), true, false},
      {path("dirLink"), false, true},
      {path("dangling"), false, false},
      {path("missing"), false, false},
      {path("fifo"), false, false},
      {"/dev/null", false, false},
      {path(kNotUtf8), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isRegularFile(c.path), c.regular);
    EXPECT_EQ(isDirectory(c.path), c.directory);
  }
}

TEST_F(FileHelpersTest, DeleteFileRemovesFilesAndTrees) {
  const std::string file = writeFile("file", "x");
  EXPECT_TRUE(deleteFile(file));
  EXPECT_FALSE(fs::exists(file));

  const std::string empty = makeDir("empty");
  EXPECT_TRUE(deleteFile(empty));
  EXPECT_FALSE(fs::exists(empty));

  makeDir("tree/a/b/c");
  writeFile("tree/top", "1");
  writeFile("tree/a/b/c/deep", "2");
  makeDir("tree/a/empty");
  EXPECT_TRUE(deleteFile(path("tree") + "/"));
  EXPECT_FALSE(fs::exists(path("tree")));

  EXPECT_FALSE(deleteFile(path("missing")));
  EXPECT_FALSE(deleteFile(path("file/below")));
  EXPECT_FALSE(deleteFile(""));
  EXPECT_FALSE(deleteFile(path(kNotUtf8)));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(FileHelpersTest, DeleteFileNeverFollowsLinks) {
  // Targets outside the tree that is deleted.
  const std::string keptDir = makeDir("kept");
  const std::string keptFile = writeFile("kept/file", "keep me");
  makeDir("tree/sub");
  // Seen from tree this is the kept directory, so a deletion that followed the link would remove
  // kept/file, which is checked below.
  makeLink("../kept", "tree/dirLink");
  makeLink("../../kept/file", "tree/sub/fileLink");
  makeLink("kept", "topLink");

  EXPECT_TRUE(deleteFile(path("tree")));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(deleteFile(path("topLink") + "/"));  // the link itself, despite the slash
  EXPECT_FALSE(fs::is_symlink(path("topLink")));

  EXPECT_TRUE(fs::is_directory(keptDir));
  EXPECT_TRUE(fs::is_regular_file(keptFile));

  makeLink("nowhere", "dangling");
  EXPECT_TRUE(deleteFile(path("dangling")));
  // is_symlink looks at the link itself; exists would follow it and be false even if the link were
  // still there.
  EXPECT_FALSE(fs::is_symlink(path("dangling")));
}

TEST_F(FileHelpersTest, DeleteFileReportsAFailureAndKeepsWhatItCouldNotRemove) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes entries of read-only directories";
  makeDir("tree/locked");
  writeFile("tree/locked/file", "x");
  // 0500 leaves the directory readable but takes the write right that removing an entry needs.
  ASSERT_EQ(chmod(path("tree/locked").c_str(), 0500), 0);

  EXPECT_FALSE(deleteFile(path("tree")));
  EXPECT_TRUE(fs::exists(path("tree/locked/file")));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LOG_ERROR);
  // The message names the path that was passed in, not the entry that failed.
  EXPECT_EQ(log.lines[0].text,
            "error during deleteFile for '" + path("tree") + "': " + errorText({EACCES, std::system_category()}));
  // TearDown restores rights on root only, so the subtree is unlocked here to be removable.
  chmod(path("tree/locked").c_str(), 0700);
}

TEST(FileErrorText, GivesTheSystemMessage) {
  EXPECT_EQ(errorText({ENOENT, std::system_category()}), "No such file or directory");
  EXPECT_EQ(errorText({}), "Success");
}

}  // namespace
