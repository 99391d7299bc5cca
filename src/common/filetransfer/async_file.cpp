/*
 * Posts each open, read and write as a step to the file thread, which then posts the result to the
 * main context. A posted step holds a shared pointer to its file, so the object outlives work
 * still queued for it. The stored descriptor is touched only under the file's mutex, and reads and
 * writes check it again in their step because a close may come in between. Failures keep their
 * errno value, and a table sorts those values into the conditions callers compare against.
 */
#include "common/filetransfer/async_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <initializer_list>

#include "common/text/strings_error.h"
#include "common/text/utf8.h"
#include "thread/mutex.h"
#include "thread/signal_stack.h"

namespace asyncfile {

namespace {

struct ConditionEntry {
  Error_Code code;
  const char* name;
  std::initializer_list<int> errors;  // errno values equivalent to it
};

// A condition with an empty list still has a name for message(), but equivalent() matches no errno
// value to it.
const ConditionEntry kConditions[] = {
    {Error_Code::file_invalid_name, "file_invalid_name", {ENAMETOOLONG, EILSEQ}},
    {Error_Code::file_invalid_permissions, "file_invalid_permissions", {EACCES, EPERM, EROFS}},
    {Error_Code::file_already_exists, "file_already_exists", {EEXIST}},
    {Error_Code::file_not_found, "file_not_found", {ENOENT}},
    {Error_Code::file_io_error, "file_io_error", {}},
    {Error_Code::file_invalid_path, "file_invalid_path", {ENOTDIR, EISDIR, ELOOP}},
    {Error_Code::file_invalid_size, "file_invalid_size", {EFBIG}},
    {Error_Code::file_already_in_use, "file_already_in_use", {EBUSY, ETXTBSY}},
    {Error_Code::file_no_space_left_on_device, "file_no_space_left_on_device", {ENOSPC, EDQUOT}},
    {Error_Code::file_exceeds_file_system_maximum_size, "file_exceeds_file_system_maximum_size", {}},
    {Error_Code::file_canceled, "file_canceled", {ECANCELED}},
};

const ConditionEntry* findCondition(int value) {
  for (const ConditionEntry& entry : kConditions)
    if (static_cast<int>(entry.code) == value) return &entry;
  return nullptr;
}

// Call this directly after the failing call, since any later system call may overwrite errno.
std::error_code lastError() { return {errno, std::system_category()}; }

int openFlags(Access_Mode access, create_mode mode) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access_Mode::read:
      flags |= O_RDONLY;
      break;
    case Access_Mode::write:
      flags |= O_WRONLY;
      break;
    case Access_Mode::read_write:
      flags |= O_RDWR;
      break;
  }
  // O_EXCL makes create_new fail with EEXIST when the path exists, while create_always empties an
  // existing file. open_existing adds no flag, so a missing file fails with ENOENT.
  switch (mode) {
    case create_mode::open_existing:
      break;
    case create_mode::open_always:
      flags |= O_CREAT;
      break;
    case create_mode::create_always:
      flags |= O_CREAT | O_TRUNC;
      break;
    case create_mode::create_new:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  return flags;
}

// Gives 0 when stat fails, so a missing file and an empty one look the same to the caller.
uint64_t sizeAtPath(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

const char* Error_Category_t::name() const noexcept { return "com::korvalink::asyncfile::error_category"; }

std::string Error_Category_t::message(int value) const {
  const ConditionEntry* entry = findCondition(value);
  return entry != nullptr ? entry->name : "Unknown error";
}

// Runs when an error_code is compared with an Error_Code: EACCES equals file_invalid_permissions,
// for example. Codes of another category, such as the UTF-8 one, match no condition here.
bool Error_Category_t::equivalent(const std::error_code& code, int condition) const noexcept {
  if (code.category() != std::system_category()) return false;
  const ConditionEntry* entry = findCondition(condition);
  if (entry == nullptr) return false;
  for (int error : entry->errors)
    if (error == code.value()) return true;
  return false;
}

const Error_Category_t& error_category() noexcept {
  // Categories are compared by address, so every code and condition must refer to this one object.
  static const Error_Category_t category;
  return category;
}

std::error_condition make_error_condition(Error_Code code) noexcept {
  return {static_cast<int>(code), error_category()};
}

Async_File_Context::Async_File_Context(boost::asio::io_context& main) : m_main(main) {}

Async_File_Context::~Async_File_Context() { stop(); }

void Async_File_Context::start() {
  if (m_thread.joinable()) return;
  // The work guard must exist before run() starts, or run() would return as soon as it found the
  // queue empty.
  m_work.emplace(m_files.get_executor());
  m_thread = startThread([this] { m_files.run(); });
}

void Async_File_Context::stop() {
  // Dropping the guard lets run() return once the queued steps are done, so the join waits for
  // them. Their handlers are by then posted to the main context but may not have run. Calling this
  // from the file thread would make the thread join itself.
  m_work.reset();
  if (m_thread.joinable()) m_thread.join();
}

// A queued step may hold the last shared pointer, so this can run on the file thread.
Async_File::~Async_File() { close(); }

// The answer may be outdated once the lock is released, so it only serves as an early check for
// reads and writes.
bool Async_File::isOpen() const {
  LockGuard<Mutex> lock(m_mutex);
  return m_fd >= 0;
}

std::error_code Async_File::close() {
  // Reads and writes hold this mutex during their system call, so closing waits for them and the
  // descriptor number cannot be reused under them.
  LockGuard<Mutex> lock(m_mutex);
  if (m_fd >= 0) ::close(m_fd);  // a failing close changes nothing for the caller
  m_fd = -1;
  return {};
}

void async_open(const std::shared_ptr<Async_File>& file, const std::string& path, Access_Mode access, create_mode mode,
                Async_File::OpenHandler handler) {
  boost::asio::post(file->m_context.fileContext(), [file, path, access, mode, handler = std::move(handler)] {
    std::error_code error;
    uint64_t size = 0;
    // open() stops at the first NUL, so a path with one inside would name a different, shorter
    // path.
    if (!strings::is_valid_utf8(path.data(), path.size()) || path.find('\0') != std::string::npos) {
      error = strings::make_error_code(strings::utf8_error::INVALID_UTF8_STRING);
    } else {
      const int fd = ::open(path.c_str(), openFlags(access, mode), 0644);
      if (fd < 0) {
        // Taken before sizeAtPath(), whose stat may change errno. With create_new on an existing
        // file, the handler gets EEXIST together with that file's size.
        error = lastError();
        size = sizeAtPath(path);
      } else {
        // Asking the descriptor rather than the path gives the size of the file really opened,
        // after any truncation.
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
          error = lastError();
          ::close(fd);
        } else {
          LockGuard<Mutex> lock(file->m_mutex);
          // An object that is already open keeps its descriptor; the new one is closed and the
          // handler gets an error with size 0.
          if (file->m_fd >= 0) {
            ::close(fd);
            error = std::make_error_code(std::errc::bad_file_descriptor);
          } else {
            file->m_fd = fd;
            size = static_cast<uint64_t>(info.st_size);
          }
        }
      }
    }
    // The enclosing lambda is not mutable, so its handler is const and is copied into this post.
    boost::asio::post(file->m_context.main(), [handler, error, size] { handler(error, size); });
  });
}

void async_read_at(const std::shared_ptr<Async_File>& file, char* buffer, uint64_t offset, size_t length,
                   Async_File::IoHandler handler) {
  // Length is tested first, so an empty read succeeds even on a closed file. The handler is posted
  // here too and never runs inside this call.
  if (length == 0 || !file->isOpen()) {
    const std::error_code error =
        length == 0 ? std::error_code{} : std::make_error_code(std::errc::bad_file_descriptor);
    boost::asio::post(file->m_context.main(), [handler = std::move(handler), error] { handler(error, 0); });
    return;
  }
  boost::asio::post(file->m_context.fileContext(), [file, buffer, offset, length, handler = std::move(handler)] {
    std::error_code error;
    size_t bytes = 0;
    {
      LockGuard<Mutex> lock(file->m_mutex);
      // The file may have been closed after the check in the caller, while this step was queued.
      if (file->m_fd < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
      } else {
        // One pread may return less than asked, and that counts as success. In a 10-byte file,
        // reading 4 bytes at offset 8 gives 2, and the next read at offset 10 reports end of file.
        const ssize_t got = ::pread(file->m_fd, buffer, length, static_cast<off_t>(offset));
        if (got < 0) error = lastError();
        else if (got == 0) error = std::error_code(ENOENT, std::system_category());  // end of file
        else bytes = static_cast<size_t>(got);
      }
    }
    boost::asio::post(file->m_context.main(), [handler, error, bytes] { handler(error, bytes); });
  });
}

void async_write_at(const std::shared_ptr<Async_File>& file, const char* buffer, uint64_t offset, size_t length,
                    Async_File::IoHandler handler) {
  if (length == 0 || !file->isOpen()) {
    const std::error_code error =
        length == 0 ? std::error_code{} : std::make_error_code(std::errc::bad_file_descriptor);
    boost::asio::post(file->m_context.main(), [handler = std::move(handler), error] { handler(error, 0); });
    return;
  }
  boost::asio::post(file->m_context.fileContext(), [file, buffer, offset, length, handler = std::move(handler)] {
    std::error_code error;
    size_t bytes = 0;
    {
      LockGuard<Mutex> lock(file->m_mutex);
      if (file->m_fd < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
      } else {
        // A short write is also a success: if 3000 of 4096 bytes are written, the handler gets
        // 3000 and the caller must send the rest from offset + 3000.
        const ssize_t put = ::pwrite(file->m_fd, buffer, length, static_cast<off_t>(offset));
        if (put < 0) error = lastError();
        else bytes = static_cast<size_t>(put);
      }
    }
    boost::asio::post(file->m_context.main(), [handler, error, bytes] { handler(error, bytes); });
  });
}

std::error_code remove_file(const std::string& path) {
  if (!strings::is_valid_utf8(path.data(), path.size()) || path.find('\0') != std::string::npos)
    return strings::make_error_code(strings::utf8_error::INVALID_UTF8_STRING);
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

}  // namespace asyncfile
