// The asynchronous file layer on a real directory: opens by mode, reads and
// writes at offsets, and the error conditions the transfers map to codes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>

#include "common/filetransfer/async_file.h"
#include "support/temp_dir.h"

namespace asyncfile {
namespace {

// Runs the asynchronous file layer against a real temporary directory and checks its sizes, byte
// counts and error conditions as if it were synchronous. The fixture runs an io_context on its own
// thread. Its open, read and write helpers start one operation each and block the test thread on a
// future until the completion handler has filled the promise. The tests share that one file
// context but make a new Async_File for each open. The last test needs no files and checks only
// how system errors compare with the layer's conditions.
class AsyncFileTest : public ::testing::Test {
 protected:
  // The work guard exists before the thread calls run(), so run() doesn't return while no
  // operation is pending.
  AsyncFileTest() : m_work(m_main.get_executor()), m_files(m_main) {
    m_files.start();
    m_thread = std::thread([this] { m_main.run(); });
  }
  // The order matters: run() can return only once the guard is released, so joining first would
  // block forever. The file context is stopped last, when no handler can run on m_main any more.
  ~AsyncFileTest() override {
    m_work.reset();
    m_thread.join();
    m_files.stop();
  }

  std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }
  void writeFile(const std::string& name, const std::string& content) { std::ofstream(path(name)) << content; }

  std::pair<std::error_code, uint64_t> open(const std::shared_ptr<Async_File>& file, const std::string& at,
                                            Access_Mode access, create_mode mode) {
    // The handler refers to this local promise, so the function must not return before the handler
    // has run; get() blocks until then. A handler that is never called would hang the test.
    std::promise<std::pair<std::error_code, uint64_t>> done;
    async_open(file, at, access, mode, [&](std::error_code error, uint64_t size) { done.set_value({error, size}); });
    return done.get_future().get();
  }
  std::pair<std::error_code, size_t> read(const std::shared_ptr<Async_File>& file, char* buffer, uint64_t offset,
                                          size_t length) {
    // Blocking here also keeps the caller's buffer alive for as long as the operation may write
    // into it.
    std::promise<std::pair<std::error_code, size_t>> done;
    async_read_at(file, buffer, offset, length, [&](std::error_code error, size_t n) { done.set_value({error, n}); });
    return done.get_future().get();
  }
  std::pair<std::error_code, size_t> write(const std::shared_ptr<Async_File>& file, const char* buffer, uint64_t offset,
                                           size_t length) {
    std::promise<std::pair<std::error_code, size_t>> done;
    async_write_at(file, buffer, offset, length, [&](std::error_code error, size_t n) { done.set_value({error, n}); });
    return done.get_future().get();
  }
  std::shared_ptr<Async_File> newFile() { return std::make_shared<Async_File>(m_files); }

  TempDir m_dir;
  // Declared before m_work and m_files, which are both constructed from it, and so destroyed after
  // them.
  boost::asio::io_context m_main;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  Async_File_Context m_files;
  std::thread m_thread;
};

TEST_F(AsyncFileTest, OpenModesReportConditionsAndTheExistingSize) {
  writeFile("there.bin", "12345");
  // The cases run in order in one directory. A refused create_new still reports the size of the
  // file in its way, 5 here, and create_new does not make missing parent directories.
  const struct {
    const char* name;
    create_mode mode;
    std::optional<Error_Code> condition;
    uint64_t size;
  } cases[] = {
      {"there.bin", create_mode::create_new, Error_Code::file_already_exists, 5},
      {"missing.bin", create_mode::open_existing, Error_Code::file_not_found, 0},
      {"there.bin", create_mode::open_existing, std::nullopt, 5},
      {"there.bin", create_mode::open_always, std::nullopt, 5},
      {"new.bin", create_mode::create_new, std::nullopt, 0},
      {"no/such/dir.bin", create_mode::create_new, Error_Code::file_not_found, 0},
  };
  for (const auto& c : cases) {
    auto file = newFile();
    const auto [error, size] = open(file, path(c.name), Access_Mode::read_write, c.mode);
    // Comparing with an Error_Code goes through condition equivalence, so the error itself may
    // keep its system value.
    if (c.condition) {
      EXPECT_TRUE(error == *c.condition) << c.name << ": " << error.message();
      EXPECT_FALSE(file->isOpen());
    } else {
      EXPECT_FALSE(error) << c.name << ": " << error.message();
      EXPECT_TRUE(file->isOpen());
    }
    EXPECT_EQ(size, c.size) << c.name;
  }
  // create_always empties the five-byte file, so the size reported after opening is 0.
  auto truncated = newFile();
  EXPECT_EQ(open(truncated, path("there.bin"), Access_Mode::write, create_mode::create_always).second, 0u);
}

// The byte 0xff never occurs in UTF-8. The error must come from a category other than the
// system's, and create_new must leave no file behind.
TEST_F(AsyncFileTest, PathThatIsNotUtf8OpensNothing) {
  auto file = newFile();
  const auto [error, size] = open(file, path("bad\xff.bin"), Access_Mode::write, create_mode::create_new);
  EXPECT_TRUE(error);
  EXPECT_NE(error.category(), std::system_category());
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(std::filesystem::exists(path("bad\xff.bin")));
}

TEST_F(AsyncFileTest, WritesAndReadsAtOffsetsAndEndOfFileIsFileNotFound) {
  auto file = newFile();
  ASSERT_FALSE(open(file, path("data.bin"), Access_Mode::read_write, create_mode::create_new).first);
  // The second half is written first, at offset 5, so the next write has to fill the gap at 0 to 4
  // without touching it.
  ASSERT_EQ(write(file, "world", 5, 5), std::make_pair(std::error_code{}, size_t{5}));
  ASSERT_EQ(write(file, "hello", 0, 5), std::make_pair(std::error_code{}, size_t{5}));
  char buffer[16] = {};
  // Sixteen bytes are wanted from offset 3 of a ten-byte file, so the read comes back short with
  // 10 - 3 = 7.
  EXPECT_EQ(read(file, buffer, 3, 16).second, 7u);
  EXPECT_EQ(std::string(buffer, 7), "loworld");
  // Offset 10 is exactly the end of the file. That is reported as an error and not as a successful
  // read of 0 bytes, with the same value as a missing file.
  const auto [eof, none] = read(file, buffer, 10, 4);
  EXPECT_EQ(eof, std::error_code(2, std::system_category()));
  EXPECT_TRUE(eof == Error_Code::file_not_found);
  // A read of length 0 succeeds with 0 bytes, so it can't be mistaken for the end of the file.
  EXPECT_EQ(read(file, buffer, 0, 0), std::make_pair(std::error_code{}, size_t{0}));
  file->close();
  EXPECT_EQ(read(file, buffer, 0, 4).first, std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_EQ(write(file, buffer, 0, 4).first, std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_FALSE(remove_file(path("data.bin")));
  EXPECT_TRUE(remove_file(path("data.bin")) == Error_Code::file_not_found);
}

TEST(AsyncFileCategory, NamesMessagesAndEquivalence) {
  EXPECT_STREQ(error_category().name(), "com::korvalink::asyncfile::error_category");
  EXPECT_EQ(error_category().message(2052), "file_io_error");
  EXPECT_EQ(error_category().message(4242), "Unknown error");
  const struct {
    int error;
    Error_Code condition;
  } cases[] = {{ENOENT, Error_Code::file_not_found},
               {EEXIST, Error_Code::file_already_exists},
               {EACCES, Error_Code::file_invalid_permissions},
               {EROFS, Error_Code::file_invalid_permissions},
               {ENOSPC, Error_Code::file_no_space_left_on_device},
               {ENOTDIR, Error_Code::file_invalid_path},
               {ENAMETOOLONG, Error_Code::file_invalid_name}};
  for (const auto& c : cases) EXPECT_TRUE(std::error_code(c.error, std::system_category()) == c.condition) << c.error;
  // No errno value in this range may match these two conditions, not even EIO or EFBIG, whose
  // meaning lies close to them.
  for (int error = 1; error < 140; ++error) {
    const std::error_code code(error, std::system_category());
    EXPECT_FALSE(code == Error_Code::file_io_error) << error;
    EXPECT_FALSE(code == Error_Code::file_exceeds_file_system_maximum_size) << error;
  }
  // Equivalence is bound to the system category: the same number in the generic category does not
  // match.
  EXPECT_FALSE(std::error_code(ENOENT, std::generic_category()) == Error_Code::file_not_found);
}

}  // namespace
}  // namespace asyncfile
