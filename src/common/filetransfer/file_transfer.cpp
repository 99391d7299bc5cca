/*
 * Runs an upload or download as a chain of asynchronous steps over a single buffer, where one
 * step's completion starts the next. An upload alternates socket reads and file writes
 * (receiveLoop, onSocketRead, onFileWritten); a download alternates file reads and socket writes
 * (sendLoop, onFileRead, sendChunk, onSocketWritten). The calls must come in order: open, then the
 * start position or expected size, then attach_connection, which starts the loop. Completions take
 * the owner mutex and check the state first, so one that arrives after finish does nothing.
 * check_timeouts ends stalled transfers and later releases finished ones.
 */
#include "common/filetransfer/file_transfer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "thread/mutex.h"

namespace commonlib {

using asyncfile::Error_Code;

// The first matching pair decides, so order matters if an error matches more than one entry. An
// error that matches none becomes the general input/output error.
ResultCode transferCodeOfFileError(const std::error_code& error) {
  static const std::pair<Error_Code, uint32_t> kOrder[] = {
      {Error_Code::file_invalid_name, ERROR_invalid_file_name},
      {Error_Code::file_invalid_permissions, ERROR_invalid_file_permissions},
      {Error_Code::file_already_exists, ERROR_file_already_exists},
      {Error_Code::file_not_found, ERROR_file_not_found},
      {Error_Code::file_io_error, ERROR_file_input_output_error},
      {Error_Code::file_invalid_path, ERROR_invalid_file_path},
      {Error_Code::file_invalid_size, ERROR_invalid_file_size},
      {Error_Code::file_already_in_use, ERROR_file_already_in_use},
      {Error_Code::file_no_space_left_on_device, 2060},
      {Error_Code::file_exceeds_file_system_maximum_size, ERROR_file_exceeds_file_system_s_maximum_file_size},
      {Error_Code::file_canceled, ERROR_file_transfer_canceled},
  };
  for (const auto& [condition, code] : kOrder)
    if (error == condition) return code;
  return ERROR_file_input_output_error;
}

// End of stream is not in this list and would come out as an input/output error, so onSocketRead
// deals with eof before asking here.
ResultCode transferCodeOfSocketError(const boost::system::error_code& error) {
  if (error == boost::asio::error::broken_pipe || error == boost::asio::error::network_down ||
      error == boost::asio::error::network_reset || error == boost::asio::error::connection_reset)
    return ERROR_lost_file_transfer_connection;
  return ERROR_file_input_output_error;
}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr from the start because its steps call shared_from_this.
std::shared_ptr<File_Transfer> File_Transfer::create(asyncfile::Async_File_Context& files, Mutex& owner,
                                                     std::shared_ptr<const File_Transfer_Immutable_Info> info,
                                                     EndedHandler ended, ReleaseHandler released, DeferredJobs& jobs,
                                                     bool quickFinish, std::shared_ptr<File_Transfer> linkedUpload,
                                                     uint16_t clientTransferId, Clock clock) {
  return std::shared_ptr<File_Transfer>(new File_Transfer(files, owner, std::move(info), std::move(ended),
                                                          std::move(released), jobs, quickFinish,
                                                          std::move(linkedUpload), clientTransferId, std::move(clock)));
}

File_Transfer::File_Transfer(asyncfile::Async_File_Context& files, Mutex& owner,
                             std::shared_ptr<const File_Transfer_Immutable_Info> info, EndedHandler ended,
                             ReleaseHandler released, DeferredJobs& jobs, bool quickFinish,
                             std::shared_ptr<File_Transfer> linkedUpload, uint16_t clientTransferId, Clock clock)
    : m_owner(owner),
      m_immutable(std::move(info)),
      m_file(std::make_shared<asyncfile::Async_File>(files)),
      m_ended(std::move(ended)),
      m_released(std::move(released)),
      m_jobs(jobs),
      m_linkedUpload(std::move(linkedUpload)),
      m_quickFinish(quickFinish),
      m_clock(std::move(clock)) {
  m_mutable.client_transfer_id = clientTransferId;
  // The connect timeout counts from here. Nothing marks activity again before attach_connection,
  // so opening the file and getting the client's connection share the same 10000 ms.
  m_lastActivity = m_clock();
  m_stats.init(m_lastActivity);
}

File_Transfer::~File_Transfer() {
  // The last holder let go: leave quietly, without a report.
  m_leaf.set_parent(nullptr);
  // finish already resets the socket, so this applies to a transfer dropped while still connected.
  if (m_socket) {
    boost::system::error_code ignored;
    m_socket->close(ignored);
  }
  m_file->close();
}

void File_Transfer::open_for_sending(OpenCompletion completion) {
  KL3_ASSERT(m_mutable.state == File_Transfer_State::INITIALISING, "", "");
  startOpen(asyncfile::Access_Mode::read, asyncfile::create_mode::open_existing, std::move(completion));
}

void File_Transfer::open_for_receiving(UploadMode mode, OpenCompletion completion) {
  KL3_ASSERT(m_mutable.state == File_Transfer_State::INITIALISING, "", "");
  const auto create = mode.overwrite ? asyncfile::create_mode::create_always
                      : mode.resume  ? asyncfile::create_mode::open_existing
                                     : asyncfile::create_mode::create_new;
  startOpen(asyncfile::Access_Mode::write, create, std::move(completion));
}

void File_Transfer::startOpen(asyncfile::Access_Mode access, asyncfile::create_mode mode, OpenCompletion completion) {
  // The handler's shared pointer keeps the transfer alive until the open completes, even if the
  // service drops it meanwhile.
  auto self = shared_from_this();
  asyncfile::async_open(m_file, path(), access, mode,
                        [self, completion = std::move(completion)](std::error_code error, uint64_t size) {
                          self->onOpened(error, size, completion);
                        });
}

// The completion runs only after a successful open; a failure is reported through the ended
// handler instead. If the transfer ended while the open was pending, neither is called from here.
void File_Transfer::onOpened(const std::error_code& error, uint64_t size, const OpenCompletion& completion) {
  UniqueLock<Mutex> lock(m_owner);
  if (m_mutable.state != File_Transfer_State::INITIALISING) return;
  if (error) {
    const ResultCode code = transferCodeOfFileError(error);
    if (code == ERROR_file_already_exists) {
      // Recorded before finish so that the size of the existing file can already be read from
      // mutableInfo when the ended handler runs.
      m_mutable.disk_size = size;
      finish(code, false);
      return;
    }
    finish(code, false);
    lock.unlock();
    logMessage("Error opening file \"" + path() + "\": " + error.message(), LOG_INFO, "", 0);
    return;
  }
  m_fileOpened = true;
  // A download of a file being uploaded offers the size the file will have.
  // An upload that ended meanwhile (refused at its own open, or cut) will
  // make the file no bigger: the download offers what is there.
  if (m_linkedUpload) {
    // The other transfer's state is read without a further lock, so both transfers must share the
    // same owner mutex.
    const File_Transfer_State upload = m_linkedUpload->m_mutable.state;
    if (upload == File_Transfer_State::INITIALISING || upload == File_Transfer_State::TRANSFERRING) {
      size = m_linkedUpload->m_mutable.total_size;
    } else {
      m_linkedUpload.reset();
    }
  }
  m_mutable.disk_size = size;
  if (m_immutable->sending_side == Sending_Side::LOCAL_IS_SENDING) m_mutable.total_size = size;
  // Copied under the lock because the completion runs without it. That lets the completion take
  // the mutex itself, as it must before calling set_start_position or set_expected_size.
  const File_Transfer_Mutable_Info copy = m_mutable;
  lock.unlock();
  completion(m_immutable, copy);
}

// Call it after the open has completed: until then total_size is 0 and any other offset would be
// refused. An offset equal to the size is accepted, and sendLoop then completes at once without
// sending.
bool File_Transfer::set_start_position(uint64_t offset) {
  if (m_mutable.state != File_Transfer_State::INITIALISING) return false;
  KL3_ASSERT(m_immutable->sending_side == Sending_Side::LOCAL_IS_SENDING, "", "");
  if (offset > m_mutable.total_size) {
    finish(ERROR_invalid_file_size, false);
    return false;
  }
  m_mutable.total_size = m_mutable.disk_size;
  m_mutable.position = m_mutable.seek_position = offset;
  return true;
}

bool File_Transfer::set_expected_size(uint64_t size) {
  if (m_mutable.state != File_Transfer_State::INITIALISING) return false;
  KL3_ASSERT(m_immutable->sending_side == Sending_Side::REMOTE_IS_SENDING, "", "");
  if (size < m_mutable.disk_size) {
    finish(ERROR_invalid_file_size, false);
    return false;
  }
  // With 4000 bytes on disk and 10000 announced, seek_position becomes 4000 and receiveLoop
  // expects the remaining 6000. Refusing a smaller size above keeps that subtraction from
  // wrapping.
  m_mutable.position = m_mutable.total_size = size;
  m_mutable.seek_position = m_mutable.disk_size;
  return true;
}

bool File_Transfer::attach_connection(boost::asio::ip::tcp::socket& socket, bandwidth::Bandwidth_Limit_Node& node,
                                      bandwidth::BandwidthStats& clientStats) {
  if (m_mutable.state == File_Transfer_State::INITIALISING) {
    // The state must change before the loop starts, since the completions and deferred steps give
    // up unless it is TRANSFERRING.
    m_mutable.state = File_Transfer_State::TRANSFERRING;
    m_lastActivity = m_clock();
  }
  if (m_mutable.state != File_Transfer_State::TRANSFERRING) return false;
  m_socket.emplace(std::move(socket));
  m_leaf.set_parent(&node);
  m_stats.setParent(&clientStats);
  if (m_immutable->sending_side == Sending_Side::REMOTE_IS_SENDING) {
    receiveLoop();
  } else {
    sendLoop();
  }
  // True means the socket was taken, not that the transfer is still running: a download with
  // nothing left to send has already finished inside sendLoop.
  return true;
}

void File_Transfer::defer(std::function<void(File_Transfer&)> step) {
  auto self = shared_from_this();
  m_jobs.push_back([self, step = std::move(step)] {
    // Checked when the job runs, not when it is queued, because the transfer may end between the
    // two.
    if (self->m_mutable.state == File_Transfer_State::TRANSFERRING) step(*self);
  });
}

void File_Transfer::receiveLoop() {
  const uint64_t remaining = m_mutable.total_size - m_mutable.transferred - m_mutable.seek_position;
  auto self = shared_from_this();
  if (remaining == 0) {
    // All announced bytes are here; the client is expected to close now.
    m_lastActivity = m_clock();
    // Lets check_timeouts end the upload as complete after the short grace period if the client
    // keeps the connection open. The one-byte read below notices either the close or surplus data.
    m_dataComplete = true;
    m_socket->async_read_some(boost::asio::buffer(m_buffer.data(), 1),
                              [self](const boost::system::error_code& error, size_t bytes) {
                                LockGuard<Mutex> lock(self->m_owner);
                                self->onSocketRead(error, bytes, true);
                              });
    return;
  }
  // Index 0 is the sending direction and index 1 the receiving one. request lowers the amount to
  // what the budget allows now, and zero means trying again at the next tick.
  bandwidth::Pair amount{0, std::min<uint64_t>(remaining, kChunkSize)};
  m_leaf.request(amount);
  if (amount[1] == 0) {
    defer([](File_Transfer& transfer) { transfer.receiveLoop(); });
    return;
  }
  m_lastActivity = m_clock();
  m_socket->async_read_some(boost::asio::buffer(m_buffer.data(), std::min<uint64_t>(amount[1], kChunkSize)),
                            [self](const boost::system::error_code& error, size_t bytes) {
                              LockGuard<Mutex> lock(self->m_owner);
                              self->onSocketRead(error, bytes, false);
                            });
}

void File_Transfer::onSocketRead(const boost::system::error_code& error, size_t bytes, bool finalRead) {
  if (m_mutable.state != File_Transfer_State::TRANSFERRING) return;
  if (finalRead && !error && bytes > 0) {
    finish(ERROR_file_input_output_error, false);  // more than announced
    return;
  }
  // End of stream means success only on the final read. If it comes while announced bytes are
  // still missing, the upload ends as a lost connection.
  if (error || bytes == 0 || finalRead) {
    if (!error || error == boost::asio::error::eof) {
      finish(finalRead ? ERROR_file_transfer_complete : ERROR_lost_file_transfer_connection, false);
    } else {
      finish(transferCodeOfSocketError(error), false);
    }
    return;
  }
  m_stats.add(m_clock(), {0, bytes});
  auto self = shared_from_this();
  // The next socket read starts only from onFileWritten, so the buffer is not overwritten while
  // the file layer uses it. Having started at 4000 with 16384 bytes moved, this chunk goes to
  // offset 20384.
  asyncfile::async_write_at(m_file, m_buffer.data(), m_mutable.seek_position + m_mutable.transferred, bytes,
                            [self, bytes](std::error_code writeError, size_t written) {
                              LockGuard<Mutex> lock(self->m_owner);
                              self->onFileWritten(writeError, written, bytes);
                            });
}

void File_Transfer::onFileWritten(const std::error_code& error, size_t written, size_t asked) {
  if (m_mutable.state != File_Transfer_State::TRANSFERRING) return;
  if (error) {
    finish(transferCodeOfFileError(error), false);
    return;
  }
  if (written != asked) {
    logMessage("No error was reported during the file write, but not enough bytes were written" +
                   std::to_string(written) + " / " + std::to_string(asked),
               LOG_ERROR, "", 0);
    finish(ERROR_file_input_output_error, false);
    return;
  }
  // Advanced only after the write has succeeded, because a linked download uses disk_size to
  // decide how far it may read.
  m_mutable.disk_size += written;
  m_mutable.transferred += written;
  receiveLoop();
}

void File_Transfer::sendLoop() {
  // Refreshed even if the step is parked below, so a download waiting for its upload does not run
  // into the idle timeout.
  m_lastActivity = m_clock();
  const uint64_t offset = m_mutable.seek_position + m_mutable.transferred;
  if (offset >= m_mutable.total_size) {
    m_dataComplete = true;
    finish(ERROR_file_transfer_complete, false);
    return;
  }
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(m_mutable.total_size - offset, kChunkSize));
  if (m_linkedUpload) {
    const File_Transfer_Mutable_Info& upload = m_linkedUpload->m_mutable;
    const bool running =
        upload.state == File_Transfer_State::INITIALISING || upload.state == File_Transfer_State::TRANSFERRING;
    // Waits for the whole chunk, not just part of it. With a total of 40000 and offset 32768 the
    // chunk is 7232 bytes, so the upload must have 40000 on disk. Once the upload has ended there
    // is nothing to wait for.
    if (running && upload.disk_size < offset + chunk) {
      defer([](File_Transfer& transfer) { transfer.sendLoop(); });
      return;
    }
  }
  auto self = shared_from_this();
  asyncfile::async_read_at(m_file, m_buffer.data(), offset, chunk, [self](std::error_code error, size_t bytes) {
    LockGuard<Mutex> lock(self->m_owner);
    self->onFileRead(error, bytes);
  });
}

void File_Transfer::onFileRead(const std::error_code& error, size_t bytes) {
  if (m_mutable.state != File_Transfer_State::TRANSFERRING) return;
  if (error) {
    finish(transferCodeOfFileError(error), false);
    return;
  }
  sendChunk(bytes, 0);
}

// Sends the rest of the buffered chunk, as far as the budget allows. If 10000 of 16384 bytes are
// granted, onSocketWritten calls back with sent at 10000 and the next request is for 6384; the
// file is read again only when all are out.
void File_Transfer::sendChunk(size_t total, size_t sent) {
  if (m_mutable.state != File_Transfer_State::TRANSFERRING) return;
  bandwidth::Pair amount{total - sent, 0};
  m_leaf.request(amount);
  if (amount[0] == 0) {
    defer([total, sent](File_Transfer& transfer) { transfer.sendChunk(total, sent); });
    return;
  }
  m_lastActivity = m_clock();
  auto self = shared_from_this();
  boost::asio::async_write(*m_socket, boost::asio::buffer(m_buffer.data() + sent, amount[0]),
                           [self, total, sent](const boost::system::error_code& error, size_t written) {
                             LockGuard<Mutex> lock(self->m_owner);
                             self->onSocketWritten(error, written, total, sent);
                           });
}

void File_Transfer::onSocketWritten(const boost::system::error_code& error, size_t written, size_t total, size_t sent) {
  if (m_mutable.state != File_Transfer_State::TRANSFERRING) return;
  if (error) {
    finish(transferCodeOfSocketError(error), false);
    return;
  }
  // Both advance together, so for a download position stays equal to seek_position plus
  // transferred.
  m_mutable.position += written;
  m_mutable.transferred += written;
  m_stats.add(m_clock(), {written, 0});
  if (sent + written == total) {
    sendLoop();
  } else {
    sendChunk(total, sent + written);
  }
}

// Only RELEASED is turned away here. On a FINISHED transfer the body would run again, ended
// handler included, so the callers in this class check the state first.
void File_Transfer::finish(ResultCode code, bool deleteFile) {
  if (m_mutable.state == File_Transfer_State::RELEASED) return;
  // Set before the socket and file are closed, so that completions still on their way find the
  // transfer ended and stop.
  m_mutable.state = File_Transfer_State::FINISHED;
  m_lastActivity = m_clock();
  m_leaf.set_parent(nullptr);
  if (m_socket) {
    boost::system::error_code ignored;
    m_socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_socket->close(ignored);
    m_socket.reset();
  }
  if (m_file->isOpen()) {
    m_file->close();
    // Removal needs a successful open seen by onOpened, so a file this transfer failed to open is
    // left alone. The file is closed first.
    if (deleteFile && m_fileOpened) asyncfile::remove_file(path());
  }
  // Called last, with the final state in place and the socket and file already closed.
  m_ended(m_immutable->server_transfer_id, code.code());
}

void File_Transfer::check_timeouts(int64_t nowNs) {
  const int64_t idleMs = (nowNs - m_lastActivity) / 1000000;
  // The clock reading may be older than the last activity. Idle time then restarts from it and
  // nothing expires in this call.
  if (nowNs < m_lastActivity) {
    m_lastActivity = nowNs;
    return;
  }
  switch (m_mutable.state) {
    case File_Transfer_State::INITIALISING:
      if (idleMs > kConnectTimeoutMs) finish(ERROR_could_not_open_file_transfer_connection, false);
      break;
    case File_Transfer_State::TRANSFERRING:
      // Only an upload can be seen here with its data complete, since sendLoop finishes in the
      // same step that sets the flag.
      if (m_dataComplete && idleMs > (m_quickFinish ? kQuickCloseGraceMs : kCloseGraceMs)) {
        finish(ERROR_file_transfer_complete, false);
      } else if (idleMs > kIdleTimeoutMs) {
        finish(ERROR_lost_file_transfer_connection, false);
      }
      break;
    case File_Transfer_State::FINISHED:
      // finish set m_lastActivity, so the delay counts from the end of the transfer.
      if (idleMs > kReleaseDelayMs) {
        // Changed before the handler runs, so later ticks do not release the transfer twice.
        m_mutable.state = File_Transfer_State::RELEASED;
        m_released(m_immutable->server_transfer_id);
      }
      break;
    case File_Transfer_State::RELEASED:
      break;
  }
}

}  // namespace commonlib
