/*
 * Wraps one FileManager and turns its two callbacks into things a test can wait for. Finished
 * transfers arrive as Report entries and ready calls as a map keyed by server transfer id, both
 * behind one mutex and one condition variable. A test starts a transfer with upload or download,
 * waits for the ready info, moves bytes over the port, then waits for the report. Waiting does not
 * tick, so whatever needs a tick to happen must be driven by tick, pumpUntil or advance.
 */
#pragma once
// An in-process file-transfer service on a loopback port with a clock the
// test moves; support/port_client.h is the plain TCP client for its port. The service's own I/O
// thread runs; only the tick is driven by the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/filetransfer/file_manager.h"
#include "support/temp_dir.h"
#include "support/free_port.h"
#include "support/port_client.h"
#include "support/traffic_recorder.h"

namespace filetransfer::test {

// Filled by position from the manager's callback arguments, so the field order must match the
// braced list in the constructor.
struct Report {
  uint16_t transferId = 0;
  uint32_t code = 0;
  std::string text;
  uint64_t diskSize = 0;
  uint64_t serverId = 0;
  uint16_t clientId = 0;
  uint16_t clientTransferId = 0;
  bool download = false;
  uint64_t reachedSize = 0;
  uint64_t moved = 0;
  bool beforeAnnouncement = false;
};

class FileTransferHarness {
 public:
  // One millisecond in the units of the test clock, which counts nanoseconds.
  static constexpr int64_t kMs = 1000000;

  explicit FileTransferHarness(std::vector<std::string> addresses = {"127.0.0.1"}) {
    m_port = freeLoopbackPort(SOCK_STREAM);
    FileManagerOptions options;
    // The manager reads its time here, so timeouts and rates follow m_now and not the wall clock.
    options.clock = [this] { return m_now.load(); };
    options.runTickTimer = false;
    // Built in the body, not in an initializer: manager is declared ahead of the clock, mutex and
    // lists that its callbacks use, and these exist by now.
    manager = std::make_unique<FileManager>(
        [this](uint16_t id, uint32_t code, const std::string& text, uint64_t diskSize, uint64_t serverId,
               uint16_t clientId, uint16_t clientTransferId, bool download, uint64_t reached, uint64_t moved,
               bool before) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_reports.push_back(
              {id, code, text, diskSize, serverId, clientId, clientTransferId, download, reached, moved, before});
          m_changed.notify_all();
        },
        addresses, m_port, m_error, options);
    manager->addVirtualServer(1);
    manager->runTick(m_now);
  }
  // manager is the first member and so is destroyed last, after the mutex and lists its callbacks
  // touch. Stopping it here comes before any of them goes away.
  ~FileTransferHarness() { manager->stop(); }

  ResultCode constructionError() const { return m_error; }
  uint16_t port() const { return m_port; }
  // The trailing slash lets path() simply append the name.
  std::string directory() const { return m_dir.path().string() + "/"; }
  std::string path(const std::string& name) const { return directory() + name; }
  void writeFile(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the call returns.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A missing file reads as an empty string, the same as an empty file.
  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Pads to exactly kKeyLength, so 1 gives "key1xxx...". Different numbers give different keys.
  static std::string key(int n) {
    std::string text = "key" + std::to_string(n);
    return text + std::string(FileManager::kKeyLength - text.size(), 'x');
  }
  // A repeatable pattern that shows misplaced blocks: bytes 0, 1, 2 and 7 are 0, 131, 6 and 150.
  // The i / 7 term makes a shift by 256 change each byte, by 36 or 37; without it the pattern
  // would repeat every 256 bytes.
  static std::string content(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
  }

  ResultCode upload(const std::string& name, uint64_t size, int keyNumber, bool overwrite = false, bool resume = false,
                    bool quickFinish = true, uint16_t clientId = 5) {
    // Server 1 is the one the constructor added. The client must later present key(keyNumber) with
    // the same number.
    return manager->initUpload(directory(), name, 1, clientId, "127.0.0.1", {.overwrite = overwrite, .resume = resume},
                               40, size, key(keyNumber), readyCallback(), quickFinish);
  }
  ResultCode download(const std::string& name, uint64_t seek, int keyNumber, uint16_t clientId = 5) {
    return manager->initDownload(directory(), name, 1, clientId, "127.0.0.1", 41, seek, key(keyNumber), readyCallback(),
                                 true);
  }

  // The mutable info the ready callback got for the transfer, once it came.
  std::optional<File_Transfer_Mutable_Info> waitReady(uint16_t transferId) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait releases the mutex, so the ready callback can get in. After 20 seconds without an
    // entry the result is nullopt.
    m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_ready.count(transferId) != 0; });
    if (m_ready.count(transferId) == 0) return std::nullopt;
    return m_ready[transferId];
  }
  bool readyCalled(uint16_t transferId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready.count(transferId) != 0;
  }
  std::optional<Report> waitReport(uint16_t transferId, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Report> found;
    m_changed.wait_for(lock, patience, [&] {
      // No break here: with several reports for one id, the latest one wins.
      for (const Report& report : m_reports)
        if (report.transferId == transferId) found = report;
      return found.has_value();
    });
    return found;
  }
  size_t reportCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
  }
  // Drops the reports and ready calls seen so far (a long run keeps no history).
  void forgetReports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reports and ready calls go under one lock, so a later wait for an id seen before needs a new
    // entry.
    m_reports.clear();
    m_ready.clear();
  }
  // One tick at the current time.
  void tick() { manager->runTick(m_now); }
  // Ticks at the current time until the condition holds (no time passes).
  template <typename Predicate>
  bool pumpUntil(Predicate done, std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      manager->runTick(m_now);
      // Checked after the tick and without m_mutex held, so the condition may itself call
      // readyCalled or reportCount.
      if (done()) return true;
      // Real time, which lets the I/O thread work between ticks while m_now stands still.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Moves the clock and runs one tick.
  void advance(int64_t milliseconds) {
    // advance(1500) adds 1,500,000,000. However long the jump, one tick follows it.
    m_now += milliseconds * kMs;
    manager->runTick(m_now);
  }
  // Bytes on disk of a running upload, as the file list would show them.
  uint64_t uploadedSoFar(const std::string& name) {
    const auto files = manager->collectActiveFiles(1, directory());
    const auto found = files.find(name);
    // 0 also stands for a name with no active transfer, so it does not prove that an upload is
    // running.
    return found == files.end() ? 0 : found->second.disk_size;
  }

  std::unique_ptr<FileManager> manager;

 private:
  ReadyCallback readyCallback() {
    return [this](std::shared_ptr<const File_Transfer_Immutable_Info> info, File_Transfer_Mutable_Info copy) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A second ready call for the same id replaces the first.
      m_ready[info->server_transfer_id] = copy;
      m_changed.notify_all();
    };
  }

  TempDir m_dir;
  // Starts at 1000 seconds. Atomic because the clock callback may read it on another thread while
  // the test moves it.
  std::atomic<int64_t> m_now{1000000 * kMs};
  uint16_t m_port = 0;
  ResultCode m_error;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  std::map<uint16_t, File_Transfer_Mutable_Info> m_ready;
};

}  // namespace filetransfer::test
