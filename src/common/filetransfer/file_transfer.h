#pragma once
// One file moved between a local file and one TCP connection. The service
// creates it when a client asks to upload or download, opens the file
// through it, attaches the client's connection once the key matched, and the
// transfer then runs by itself in chunks of at most 16384 bytes, asking its
// bandwidth leaf before each chunk and parking the step until the next tick
// when the budget is spent. It ends with one code through its ended handler
// and is released by the service's tick 30 s later.
//
// A download linked to a running upload of the same file follows the
// upload's progress on disk and never reads past it.
//
// Threads: every member below is guarded by the owner mutex (the service's).
// All operations except create are called with it held; the completion
// handlers take it themselves. The ended and release handlers run with it
// held and must not take it again. At most one asynchronous operation (a
// socket read or write, a file read or write, or a deferred job) is in flight.

#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/filetransfer/async_file.h"
#include "common/filetransfer/bandwidth_limit.h"
#include "common/filetransfer/bandwidth_stats.h"
#include "common/ids/result_code.h"
#include "thread/mutex.h"

namespace commonlib {

enum class Sending_Side : uint32_t { LOCAL_IS_SENDING = 0, REMOTE_IS_SENDING = 1 };
enum class File_Transfer_State : uint32_t { INITIALISING = 0, TRANSFERRING = 1, FINISHED = 2, RELEASED = 3 };

// How an upload treats a file already there: replaced (overwrite), continued
// (resume), or neither, when the upload must make a new file. Overwrite and
// resume exclude each other.
struct UploadMode {
  bool overwrite = false;
  bool resume = false;
};

struct File_Transfer_Immutable_Info {
  uint16_t server_transfer_id = 0;
  std::string name;       // relative to the directory
  std::string directory;  // ends with a separator
  bool overwrite = false;
  bool resume = false;
  Sending_Side sending_side = Sending_Side::LOCAL_IS_SENDING;
};

struct File_Transfer_Mutable_Info {
  uint64_t disk_size = 0;      // bytes present locally
  uint64_t position = 0;       // download: offset sent so far; upload: the announced size
  uint64_t total_size = 0;     // the offset at which the transfer is complete
  uint64_t seek_position = 0;  // where this transfer started
  uint64_t transferred = 0;    // bytes moved by this transfer
  uint16_t client_transfer_id = 0;
  File_Transfer_State state = File_Transfer_State::INITIALISING;
};

// Steady-clock nanoseconds.
using Clock = std::function<int64_t()>;
// Steps the service runs at its next tick, under the owner mutex.
using DeferredJobs = std::vector<std::function<void()>>;

// Maps a file-layer error to the code a transfer ends with.
ResultCode transferCodeOfFileError(const std::error_code& error);
// Maps a socket error to the code a transfer ends with.
ResultCode transferCodeOfSocketError(const boost::system::error_code& error);

class File_Transfer : public std::enable_shared_from_this<File_Transfer> {
 public:
  static constexpr size_t kChunkSize = 16384;
  static constexpr int64_t kConnectTimeoutMs = 10000;
  static constexpr int64_t kIdleTimeoutMs = 30000;
  static constexpr int64_t kCloseGraceMs = 500;
  static constexpr int64_t kQuickCloseGraceMs = 200;
  static constexpr int64_t kReleaseDelayMs = 30000;

  using EndedHandler = std::function<void(uint16_t transferId, uint32_t code)>;
  using ReleaseHandler = std::function<void(uint16_t transferId)>;
  using OpenCompletion =
      std::function<void(std::shared_ptr<const File_Transfer_Immutable_Info>, File_Transfer_Mutable_Info)>;

  static std::shared_ptr<File_Transfer> create(asyncfile::Async_File_Context& files, Mutex& owner,
                                               std::shared_ptr<const File_Transfer_Immutable_Info> info,
                                               EndedHandler ended, ReleaseHandler released, DeferredJobs& jobs,
                                               bool quickFinish, std::shared_ptr<File_Transfer> linkedUpload,
                                               uint16_t clientTransferId, Clock clock);
  ~File_Transfer();
  File_Transfer(const File_Transfer&) = delete;
  File_Transfer& operator=(const File_Transfer&) = delete;

  // Download: opens directory + name for reading.
  void open_for_sending(OpenCompletion completion);
  // Upload: create_always with overwrite, else open_existing with resume,
  // else create_new.
  void open_for_receiving(UploadMode mode, OpenCompletion completion);
  // Download: false unless INITIALISING; an offset beyond the file ends the
  // transfer with ERROR_invalid_file_size and gives false.
  bool set_start_position(uint64_t offset);
  // Upload: false unless INITIALISING; a size below the partial file ends the
  // transfer with ERROR_invalid_file_size and gives false.
  bool set_expected_size(uint64_t size);
  // Takes the socket (true) when the transfer is or becomes TRANSFERRING;
  // otherwise leaves it to the caller (false).
  bool attach_connection(boost::asio::ip::tcp::socket& socket, bandwidth::Bandwidth_Limit_Node& node,
                         bandwidth::BandwidthStats& clientStats);
  void finish(ResultCode code, bool deleteFile);
  void check_timeouts(int64_t nowNs);

  const File_Transfer_Immutable_Info& immutable() const { return *m_immutable; }
  std::shared_ptr<const File_Transfer_Immutable_Info> immutableShared() const { return m_immutable; }
  const File_Transfer_Mutable_Info& mutableInfo() const { return m_mutable; }
  File_Transfer_State state() const { return m_mutable.state; }
  bandwidth::BandwidthStats& stats() { return m_stats; }
  bool quickFinish() const { return m_quickFinish; }

 private:
  File_Transfer(asyncfile::Async_File_Context& files, Mutex& owner,
                std::shared_ptr<const File_Transfer_Immutable_Info> info, EndedHandler ended, ReleaseHandler released,
                DeferredJobs& jobs, bool quickFinish, std::shared_ptr<File_Transfer> linkedUpload,
                uint16_t clientTransferId, Clock clock);

  std::string path() const { return m_immutable->directory + m_immutable->name; }
  void startOpen(asyncfile::Access_Mode access, asyncfile::create_mode mode, OpenCompletion completion);
  void onOpened(const std::error_code& error, uint64_t size, const OpenCompletion& completion);
  // Queues a step for the next tick; it runs only while still TRANSFERRING.
  void defer(std::function<void(File_Transfer&)> step);

  void receiveLoop();
  void onSocketRead(const boost::system::error_code& error, size_t bytes, bool finalRead);
  void onFileWritten(const std::error_code& error, size_t written, size_t asked);
  void sendLoop();
  void onFileRead(const std::error_code& error, size_t bytes);
  void sendChunk(size_t total, size_t sent);
  void onSocketWritten(const boost::system::error_code& error, size_t written, size_t total, size_t sent);

  Mutex& m_owner;
  const std::shared_ptr<const File_Transfer_Immutable_Info> m_immutable;
  File_Transfer_Mutable_Info m_mutable;
  bandwidth::Bandwidth_Limit_Leaf m_leaf;
  bandwidth::BandwidthStats m_stats;
  std::shared_ptr<asyncfile::Async_File> m_file;
  bool m_fileOpened = false;
  std::optional<boost::asio::ip::tcp::socket> m_socket;
  int64_t m_lastActivity = 0;
  EndedHandler m_ended;
  ReleaseHandler m_released;
  DeferredJobs& m_jobs;
  std::shared_ptr<File_Transfer> m_linkedUpload;
  const bool m_quickFinish;
  bool m_dataComplete = false;
  Clock m_clock;
  std::array<char, kChunkSize> m_buffer{};
};

}  // namespace commonlib
