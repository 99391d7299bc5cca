#pragma once
// Asynchronous random-access files for the file transfers. The blocking work
// (open, size, pread, pwrite) runs on a thread of its own; every completion
// handler is posted to the service's main I/O context, so the I/O thread that
// serves the transfer sockets never waits for the disk.
//
// Failures are std::error_code values of the system category (errno), or of
// the UTF-8 category for a path that is not valid UTF-8. The category below
// sorts them into the file conditions the transfers turn into protocol codes.
// End of file on a read is reported as ENOENT (number 2), which the category
// counts as file_not_found.
//
// Threads: the open thread runs the blocking steps one at a time in the order
// posted; handlers run on the main context. A file is used by one transfer,
// which has at most one operation in flight; its descriptor is guarded by the
// file's own mutex so a close on the I/O thread never races a pread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "thread/mutex.h"

namespace asyncfile {

// The file conditions; `message` gives the name.
enum class Error_Code : int {
  file_invalid_name = 2048,
  file_invalid_permissions = 2049,
  file_already_exists = 2050,
  file_not_found = 2051,
  file_io_error = 2052,
  file_invalid_path = 2053,
  file_invalid_size = 2054,
  file_already_in_use = 2055,
  file_no_space_left_on_device = 2056,
  file_exceeds_file_system_maximum_size = 2057,
  file_canceled = 2058,
};

// "com::korvalink::asyncfile::error_category": a system-category code is
// equivalent to a condition when its errno is listed for it (async_file.cpp).
class Error_Category_t : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
  bool equivalent(const std::error_code& code, int condition) const noexcept override;
};
const Error_Category_t& error_category() noexcept;
std::error_condition make_error_condition(Error_Code code) noexcept;

enum class Access_Mode { read = 0, write = 1, read_write = 2 };
enum class create_mode { open_existing = 0, open_always = 1, create_always = 2, create_new = 3 };

// The thread for the blocking steps, beside the service's main context.
class Async_File_Context {
 public:
  explicit Async_File_Context(boost::asio::io_context& main);
  ~Async_File_Context();
  Async_File_Context(const Async_File_Context&) = delete;
  Async_File_Context& operator=(const Async_File_Context&) = delete;

  void start();
  // Lets the queued work finish and joins the thread.
  void stop();
  boost::asio::io_context& main() { return m_main; }
  boost::asio::io_context& fileContext() { return m_files; }

 private:
  boost::asio::io_context& m_main;
  boost::asio::io_context m_files;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::thread m_thread;
};

class Async_File : public std::enable_shared_from_this<Async_File> {
 public:
  using OpenHandler = std::function<void(std::error_code, uint64_t size)>;
  using IoHandler = std::function<void(std::error_code, size_t bytes)>;

  explicit Async_File(Async_File_Context& context) : m_context(context) {}
  ~Async_File();
  Async_File(const Async_File&) = delete;
  Async_File& operator=(const Async_File&) = delete;

  bool isOpen() const;
  // Closes the descriptor if open; always success.
  std::error_code close();

  Async_File_Context& context() { return m_context; }

 private:
  friend void async_open(const std::shared_ptr<Async_File>&, const std::string&, Access_Mode, create_mode, OpenHandler);
  friend void async_read_at(const std::shared_ptr<Async_File>&, char*, uint64_t, size_t, IoHandler);
  friend void async_write_at(const std::shared_ptr<Async_File>&, const char*, uint64_t, size_t, IoHandler);

  Async_File_Context& m_context;
  mutable Mutex m_mutex;
  int m_fd GUARDED_BY(m_mutex) = -1;
};

// On success the size is the file's (0 for a new or truncated file); on
// failure the size of whatever file is at the path, else 0.
void async_open(const std::shared_ptr<Async_File>& file, const std::string& path, Access_Mode access, create_mode mode,
                Async_File::OpenHandler handler);
// The buffer must live until the handler runs. A closed file completes with
// EBADF, a length of 0 with success at once.
void async_read_at(const std::shared_ptr<Async_File>& file, char* buffer, uint64_t offset, size_t length,
                   Async_File::IoHandler handler);
void async_write_at(const std::shared_ptr<Async_File>& file, const char* buffer, uint64_t offset, size_t length,
                    Async_File::IoHandler handler);
// Deletes the file now, on the calling thread.
std::error_code remove_file(const std::string& path);

}  // namespace asyncfile

template <>
struct std::is_error_condition_enum<asyncfile::Error_Code> : std::true_type {};
