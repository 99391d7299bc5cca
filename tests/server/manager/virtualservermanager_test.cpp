// The virtual server manager on a real SQLite database and real loopback
// UDP test binds: start and stop codes, the stop waits, the tick, the
// monthly reset, loading at start and lookups while the registry is held.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/crypt/sha1_base64.h"
#include "common/multipurposesingleton.h"
#include "common/variables/client_properties.h"
#include "common/variables/instance_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/property_rows.h"
#include "server/manager/virtualservermanager_fixture.h"
#include "support/test_patience.h"
#include "support/taken_port.h"
#include "server/permissions/permission_statements.h"
#include "server/virtualserver/admission/client_version_verifier.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "support/temp_dir.h"

namespace {

using vsmtest::ManagerTest;

// These tests start, stop, create and tick real servers through the manager and judge it by return
// codes, the process-wide server status, database rows, log lines and the calls the assembly
// recorded. Most store their servers and set start parameters before build(), since construction
// already runs the monthly interval and loading reads what is stored. Slow stops, calendar months
// and ticks are played through injected functions and explicit onTimer calls, so no test waits for
// real time to pass. The final test leaves the manager out and checks the copied default groups on
// each backend.
int64_t utc(int year, int month, int day) {
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, so January 2026 becomes 126 and 0.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  // Noon keeps the date the same in time zones less than twelve hours from UTC, so the first or
  // last day of a month does not slip into the neighbouring month if the date is read as local
  // time.
  parts.tm_hour = 12;
  return static_cast<int64_t>(timegm(&parts));
}

TEST_P(ManagerTest, StartAndStopCodes) {
  if (!ready()) return;
  VirtualServerManager& m = build();
  const uint64_t id = storeServer();

  // Only one server is stored, so this id has no row and the start ends before any status is set.
  EXPECT_EQ(m.startServer(id + 100, false), ERROR_invalid_serverid);
  // A virtual start runs without its voice port; the next start binds it.
  EXPECT_EQ(m.startServer(id, true), ERROR_ok);
  EXPECT_EQ(getServerStatus(id), SERVER_STATUS_ONLINE_VIRTUAL);
  // The returned pointer is gone at the end of this statement. A stop waits for the last
  // reference, so keeping one here would hold up the stop below.
  ASSERT_NE(m.getServer(id), nullptr);
  EXPECT_EQ(m.startServer(id, false), ERROR_ok);
  EXPECT_EQ(getServerStatus(id), SERVER_STATUS_ONLINE);
  // Only the step from virtual to online is allowed on a running server; a server that already has
  // its port is refused.
  EXPECT_EQ(m.startServer(id, false), ERROR_server_got_an_invalid_status_for_this_operation);

  EXPECT_EQ(m.stopServer(id, true, ""), ERROR_ok);
  EXPECT_EQ(getServerStatus(id), SERVER_STATUS_OFFLINE);
  EXPECT_EQ(m.getServer(id), nullptr);
  // The server is stored but not running, which is a different answer from an id that does not
  // exist.
  EXPECT_EQ(m.stopServer(id, true, ""), ERROR_server_is_not_running);

  // Stopped servers start again.
  EXPECT_EQ(m.startServer(id, false), ERROR_ok);
  m.stopAllServers(true, "");
  EXPECT_EQ(getServerStatus(id), SERVER_STATUS_OFFLINE);
}

TEST_P(ManagerTest, PortInUseLeavesAVirtualServerVirtual) {
  if (!ready()) return;
  VirtualServerManager& m = build();
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  const uint64_t id = storeServer(true, port);
  // The virtual start leaves the voice port unbound, so the test can take the port itself before
  // the second start asks for it.
  ASSERT_EQ(m.startServer(id, true), ERROR_ok);
  HeldPort held(SOCK_DGRAM, port);
  ASSERT_TRUE(held.bound());
  EXPECT_EQ(m.startServer(id, false), ERROR_port_already_in_use);
  // The failed start must not take the server down: it falls back to the state it had before, not
  // to offline.
  EXPECT_EQ(getServerStatus(id), SERVER_STATUS_ONLINE_VIRTUAL);
  // The port has to be free again before the last start, which proves that the failure left the
  // server able to go online.
  held.release();
  EXPECT_EQ(m.startServer(id, false), ERROR_ok);
  EXPECT_EQ(getServerStatus(id), SERVER_STATUS_ONLINE);
}

TEST_P(ManagerTest, SlowStopIsReportedEveryPeriod) {
  if (!ready()) return;
  // The injected wait plays a server whose stop takes 25 s.
  std::vector<int64_t> waits;
  int64_t elapsed = 0;
  VirtualServerManagerOptions options;
  // Answers whether the server is gone within the given time. Nothing sleeps: the timeout is only
  // added to elapsed, and the answer turns true once 25,000 ms have been counted.
  auto slowWait = [&](uint64_t, int64_t timeoutMs) {
    waits.push_back(timeoutMs);
    elapsed += timeoutMs;
    return elapsed >= 25000;
  };
  // Both wait hooks get the same function, so whichever of them a stop uses ends up in the same
  // record.
  options.waitStatusRemoved = slowWait;
  options.waitStatusRemovedOrDeploy = slowWait;
  VirtualServerManager& m = build(options);
  const uint64_t id = storeServer();
  ASSERT_EQ(m.startServer(id, false), ERROR_ok);

  log.clear();
  EXPECT_EQ(m.stopServer(id, true, "bye"), ERROR_ok);
  // The sum runs 35, 10,035, 20,035 and 30,035 ms, so the fourth wait is the first to succeed.
  EXPECT_EQ(waits, (std::vector<int64_t>{35, 10000, 10000, 10000}));
  const std::string line = "stopserver for sid: " + std::to_string(id) + " still waiting for shutdown";
  // The two full periods that ran out are logged. The short first wait is not, and the last wait
  // succeeded.
  EXPECT_EQ(log.count(line, LOG_ERROR), 2u);

  // A quick stop logs nothing; without wait nothing waits at all.
  ASSERT_EQ(m.startServer(id, false), ERROR_ok);
  waits.clear();
  // With the sum already at the limit the first wait succeeds, which plays a server that stops at
  // once.
  elapsed = 25000;
  log.clear();
  EXPECT_EQ(m.stopServerForDeploy(id, 0, ""), ERROR_ok);
  EXPECT_EQ(waits, (std::vector<int64_t>{35}));
  EXPECT_EQ(log.count(line, LOG_ERROR), 0u);
  ASSERT_EQ(m.startServer(id, false), ERROR_ok);
  waits.clear();
  EXPECT_EQ(m.stopServer(id, false, ""), ERROR_ok);
  EXPECT_TRUE(waits.empty());
}

TEST_P(ManagerTest, TickSkipsVirtualServersAndDeliversTheirTransfersOnceOnline) {
  if (!ready()) return;
  VirtualServerManager& m = build();
  const uint64_t id = storeServer();
  ASSERT_EQ(m.startServer(id, true), ERROR_ok);
  // The fourth argument is the server id and the sixth is the transfer id, which the recorded
  // lines show after the #. The third event names a server that is not stored at all.
  m.queueFileTransferEvent(0, "first", 10, id, 5, 1, true, 10, false, 10);
  m.queueFileTransferEvent(0, "second", 20, id, 5, 2, false, 20, false, 20);
  m.queueFileTransferEvent(0, "other", 30, id + 1, 5, 3, false, 30, false, 30);

  // Failed client-version checks are allowed again from every tick on.
  ClientVersionVerifier& versions = ClientVersionVerifier::processDefault();
  const std::string zeroSignature = std::string(86, 'A') + "==";  // 64 zero bytes: a wrong signature
  for (int i = 0; i < 3; ++i) EXPECT_NE(versions.verify("Linux", "3.0.0", zeroSignature), ERROR_ok);
  // The verifier is shared by the process, so the test asks only for some failures, not for
  // exactly three.
  ASSERT_GT(versions.failureCount(), 0u);

  // The only server is virtual, so no steps run and its events stay queued. The failed version
  // checks are cleared all the same, so that part of the tick does not depend on a server being
  // online.
  m.onTimer(1000);
  EXPECT_EQ(versions.failureCount(), 0u);
  EXPECT_TRUE(assembly->takeEvents().empty());
  EXPECT_EQ(m.queuedFileTransferEvents(id), 2u);

  ASSERT_EQ(m.startServer(id, false), ERROR_ok);
  m.onTimer(1100);
  const std::string sid = std::to_string(id);
  // Within one tick the periodic steps come before the transfer ends, and the transfer ends keep
  // the order in which they were queued.
  EXPECT_EQ(assembly->takeEvents(),
            (std::vector<std::string>{"steps " + sid + " at 1100", "transfer " + sid + " #1 first",
                                      "transfer " + sid + " #2 second"}));
  // The second tick has steps only, so delivered events have left the queue.
  m.onTimer(1200);
  EXPECT_EQ(assembly->takeEvents(), (std::vector<std::string>{"steps " + sid + " at 1200"}));
  EXPECT_EQ(m.queuedFileTransferEvents(id + 1), 1u);  // not loaded: stays queued
}

TEST_P(ManagerTest, MonthlyResetRunsOncePerCalendarMonth) {
  if (!ready()) return;
  const struct {
    const char* name;
    int64_t stored;
    int64_t now;
    bool runs;
  } cases[] = {
      {"december to january", utc(2025, 12, 31), utc(2026, 1, 1), true},
      {"same month next year", utc(2025, 3, 2), utc(2026, 3, 2), true},
      {"same month", utc(2026, 3, 1), utc(2026, 3, 30), false},
  };
  // The server is stored but never started, so its counters can change only through the database.
  const uint64_t id = storeServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its counters set again, because a case that runs the reset leaves the month
    // column at 0.
    ASSERT_EQ(exec("UPDATE servers SET server_month_upload = 7, server_total_upload = 9;"), 0u);
    // This must come before build(): the manager compares the stored month with the clock while it
    // is being built, and the log is checked right after.
    MultiPurposeSingleton::instance().setMonthlyTimestamp(c.stored);
    log.clear();
    VirtualServerManagerOptions options;
    options.wallSeconds = [&] { return c.now; };
    VirtualServerManager& m = build(options);
    // March 2025 to March 2026 has to run although the month number is equal, so the year is
    // compared as well.
    EXPECT_EQ(log.count("executing monthly interval", LOG_INFO), c.runs ? 1u : 0u);
    // The stored time moves to now only when the interval runs; otherwise the old time stays, even
    // when it is weeks behind.
    EXPECT_EQ(m.monthlyTimestamp(), c.runs ? c.now : c.stored);
    const auto rows = this->rows(
        "SELECT server_month_upload, server_total_upload FROM servers WHERE server_id = " + std::to_string(id) + ";");
    // The reset touches the month column alone, and the total stays 9 in each case.
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{c.runs ? "0" : "7", "9"}}));
    // The clock function refers to the loop variable, so the manager has to go before the next
    // case begins.
    manager.reset();
  }
}

TEST_P(ManagerTest, MonthChangeZeroesARunningServersMonthCountersAndKeepsTheTotals) {
  if (!ready()) return;
  // The stored time and the clock both lie in January, so building the manager does not start a
  // reset of its own.
  MultiPurposeSingleton::instance().setMonthlyTimestamp(utc(2026, 1, 10));
  int64_t now = utc(2026, 1, 20);
  VirtualServerManagerOptions options;
  options.wallSeconds = [&] { return now; };
  VirtualServerManager& m = build(options);
  const uint64_t id = storeServer();
  ASSERT_EQ(m.startServer(id, false), ERROR_ok);
  std::shared_ptr<VirtualServer> server = m.getServer(id);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->traffic().addTransferredBytes(100000, 2000), ERROR_ok);
  // The order is month up, month down, total up, total down. The server is locked only for the
  // reading, so the monthly interval is never run while the test holds that lock.
  const auto counters = [&] {
    VirtualServerBase::ServerLock lock(*server);
    return std::vector<uint64_t>{server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded),
                                 server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded),
                                 server->getVariableAsUInt64(server_prop::virtualserver_total_bytes_uploaded),
                                 server->getVariableAsUInt64(server_prop::virtualserver_total_bytes_downloaded)};
  };
  // A client online through the change of month has its own month counters.
  uint16_t clientId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    Variables properties(clientPropertyPrototype());
    properties.setTextVariable(client_prop::client_nickname, "uploader");
    properties.setTextVariable(client_prop::client_unique_identifier, "uid-uploader");
    ResultCode error = ERROR_ok;
    clientId = server->chanClients()->addClient(server->chanClients()->getDefaultChannelID(), properties, error);
    ASSERT_EQ(error, ERROR_ok);
    Client* client = server->chanClients()->getClient(clientId);
    // Four counters of this client would be too many for the point made here: two month values
    // that must fall to 0 and one total that must survive are enough.
    client->setVariableAsUInt64(client_prop::client_month_bytes_uploaded, 300);
    client->setVariableAsUInt64(client_prop::client_month_bytes_downloaded, 400);
    client->setVariableAsUInt64(client_prop::client_total_bytes_uploaded, 500);
  }
  const auto clientCounters = [&] {
    VirtualServerBase::ServerLock lock(*server);
    const Client* client = server->chanClients()->getClient(clientId);
    return std::vector<uint64_t>{client->getVariableAsUInt64(client_prop::client_month_bytes_uploaded),
                                 client->getVariableAsUInt64(client_prop::client_month_bytes_downloaded),
                                 client->getVariableAsUInt64(client_prop::client_total_bytes_uploaded)};
  };
  const std::vector<uint64_t> counted = counters();
  // Confirms that the upload really was counted; without it, zeros after the reset would prove
  // nothing.
  ASSERT_EQ(counted[0], 100000u);

  // Still January: nothing changes.
  EXPECT_EQ(m.runMonthlyInterval(), ERROR_ok);
  EXPECT_EQ(counters(), counted);
  EXPECT_EQ(clientCounters(), (std::vector<uint64_t>{300, 400, 500}));
  // Empties the record, so the next take shows only what the change of month caused.
  assembly->takeEvents();

  // The manager's clock reads this variable by reference, so the assignment alone moves it into
  // February.
  now = utc(2026, 2, 1);
  EXPECT_EQ(m.runMonthlyInterval(), ERROR_ok);
  EXPECT_EQ(assembly->takeEvents(), (std::vector<std::string>{"monthly reset " + std::to_string(id)}));
  // Both totals are compared with the values taken before the reset, so they must be untouched and
  // not merely above zero.
  EXPECT_EQ(counters(), (std::vector<uint64_t>{0, 0, counted[2], counted[3]}));
  EXPECT_EQ(clientCounters(), (std::vector<uint64_t>{0, 0, 500}));
  server.reset();  // the stop waits for the last reference
  m.stopAllServers(true, "");
}

TEST_P(ManagerTest, FailedTrafficClearKeepsTheOldMonth) {
  if (!ready()) return;
  // The next run tries again because the month is not stored.
  script("server_clear_traffic_stats.sql", "UPDATE no_such_table SET x = 0;");
  MultiPurposeSingleton::instance().setMonthlyTimestamp(utc(2025, 12, 31));
  VirtualServerManagerOptions options;
  options.wallSeconds = [] { return utc(2026, 1, 1); };
  // build() expects success, so a monthly clear that fails does not make the construction of the
  // manager fail.
  VirtualServerManager& m = build(options);
  EXPECT_EQ(m.monthlyTimestamp(), utc(2025, 12, 31));
  // The stored month is still December, so the interval is due again and meets the same broken
  // script.
  EXPECT_NE(m.runMonthlyInterval(), ERROR_ok);
  // One line comes from the construction and one from the call above. The line is written even
  // though both runs failed, so it marks an attempt and not a success.
  EXPECT_EQ(log.count("executing monthly interval", LOG_INFO), 2u);
}

TEST_P(ManagerTest, EmptyDatabaseWithoutDefaultServerNamesTheMachine) {
  if (!ready()) return;
  // Overrides the fixture, which asks for a default server; with that setting the empty database
  // would get one and the warning would not appear.
  setStartParameter(start_param::create_default_virtualserver, "0");
  setStartParameter(start_param::machine_id, "x");
  VirtualServerManager& m = build();
  // Finding no server to load is a warning in the log and not an error for the caller.
  EXPECT_EQ(m.loadServers(), ERROR_ok);
  EXPECT_EQ(log.count("no VirtualServer matches supplied machine_id(x)", LOG_WARNING), 1u);
  std::set<uint64_t> ids;
  m.getServerIds(ids);
  EXPECT_TRUE(ids.empty());
}

// Records which thread wrote one line, and lets a test wait for it.
class LineThread : public LogBase {
 public:
  LineThread(std::string text, std::string channel) : m_Text(std::move(text)), m_Channel(std::move(channel)) {
    // Joining comes last, when the mutex and the texts exist, because other threads may call
    // write() from this moment on.
    joinLog();
  }
  // The log is left while the members still exist; they are destroyed only after this body.
  ~LineThread() override { leaveLog(); }
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel, const std::string& channel, uint64_t, const std::string&,
             const std::string&) override {
    // The two texts never change after construction, so they can be compared before taking the
    // lock, and other log lines pass without it.
    if (text != m_Text || channel != m_Channel) return;
    std::lock_guard lock(m_Mutex);
    m_Writer = std::this_thread::get_id();
    m_Written.notify_all();
  }
  // The writer of the line, or no thread when it was not written in time.
  std::thread::id waitForWriter(std::chrono::seconds timeout) {
    std::unique_lock lock(m_Mutex);
    // The condition is checked before waiting, so a line written earlier is found too. A default
    // id belongs to no thread and therefore means not written yet.
    m_Written.wait_for(lock, patience(timeout), [&] { return m_Writer != std::thread::id(); });
    return m_Writer;
  }

 private:
  const std::string m_Text;
  const std::string m_Channel;
  std::mutex m_Mutex;
  std::condition_variable m_Written;
  std::thread::id m_Writer;
};

// A voice packet routed while the manager lets its server go drops the last
// reference on the UDP thread. Stopping the server there would wait for
// other threads' deliveries to its sockets and for a timer pass, and the
// teardown writes the log: every datagram that thread still has to forward,
// other servers' voice too, would wait behind it. The server's worker
// thread stops and frees it instead, and the UDP thread goes on at once.
TEST_P(ManagerTest, TheLastReferenceDroppedOnAUdpThreadStopsAndFreesTheServerOnAWorker) {
  if (!ready()) return;
  VirtualServerManager& m = build();
  ASSERT_EQ(m.loadServers(), ERROR_ok);
  // The fixture asks for a default server, which gets id 1 in the empty database. This pointer is
  // the reference that the UDP thread will drop.
  std::shared_ptr<VirtualServer> held = m.getServer(1);
  ASSERT_NE(held, nullptr);
  // The port is read now because the callback later moves the pointer away.
  const uint16_t port = static_cast<uint16_t>(held->voicePort());
  // The last words of a server, written as it is freed.
  LineThread freed("stopped", "VirtualServerBase");
  std::mutex mutex;
  std::condition_variable changed;
  bool dropped = false;
  std::thread::id udpThread;
  onDatagram = [&] {
    std::shared_ptr<VirtualServer> last;
    {
      // Taking the pointer under the lock lets one datagram have it; any later one finds it empty
      // and returns.
      std::lock_guard lock(mutex);
      last = std::move(held);
    }
    if (!last) return;
    // This runs outside the lock. If the drop hung while holding it, the test thread could not
    // come back from its timed wait to report the failure.
    last.reset();  // the last reference
    std::lock_guard lock(mutex);
    udpThread = std::this_thread::get_id();
    // Set only after the reset has returned, so it tells that the UDP thread got through the drop
    // and not just that it began.
    dropped = true;
    changed.notify_all();
  };
  udp.start();
  // The manager gives up its reference before the datagram is sent, which leaves the test's
  // pointer as the last one.
  m.unregisterServer(1);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The content does not matter: the callback runs before the receiver looks at the datagram, so a
  // single byte to the server's port is enough.
  ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 1);
  close(fd);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, patience(std::chrono::seconds(60)), [&] { return dropped; }))
        << "the UDP thread hangs in the server stop";
  }
  const std::thread::id freer = freed.waitForWriter(std::chrono::seconds(60));
  ASSERT_NE(freer, std::thread::id()) << "the server was never freed";
  EXPECT_NE(freer, udpThread) << "the UDP thread stopped and freed the server";
  // The test thread is ruled out as well, so together with the check above the line must come from
  // a third thread.
  EXPECT_NE(freer, std::this_thread::get_id());
  EXPECT_EQ(getServerStatus(1), SERVER_STATUS_OFFLINE) << "the server stopped before it was freed";
  // The callback refers to locals of this test, so the UDP server is shut down before they go out
  // of scope.
  udp.shutdown();
}

// Every voice packet and command looks its server up, while the holder of
// the registry may be in the database (creating a server copies its
// permissions there): a lookup never waits for the registry's lock.
TEST_P(ManagerTest, AServerIsFoundWhileAnotherThreadHoldsTheRegistry) {
  if (!ready()) return;
  VirtualServerManager& m = build();
  ASSERT_EQ(m.loadServers(), ERROR_ok);
  bool called = false;
  // The hook runs inside the manager's call into the assembly, at a moment when the registry is
  // held.
  assembly->whileSettingShutdownMessage = [&] {
    called = true;
    // The lookup runs on another thread because the question is whether someone other than the
    // holder gets through.
    auto found = std::async(std::launch::async, [&] { return m.getServer(1); });
    ASSERT_EQ(found.wait_for(patience(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_NE(found.get(), nullptr);
  };
  m.setShutdownMessageForAll("soon");
  // Without this check the test would pass even if the hook, and the lookup in it, never ran.
  EXPECT_TRUE(called);
  // The assembly outlives this test body, and the hook refers to a local variable.
  assembly->whileSettingShutdownMessage = nullptr;
}

TEST_P(ManagerTest, DefaultServerTakesTheNextPortWhenTheFirstIsHeld) {
  if (!ready()) return;
  // Two neighbouring free ports are needed: the first is then held, and the second is where the
  // server is expected.
  const uint16_t first = freeLoopbackPortRun(2);  // the server moves on to the next
  setStartParameter(start_param::default_voice_port, std::to_string(first));
  HeldPort held(SOCK_DGRAM, first);
  ASSERT_TRUE(held.bound());

  VirtualServerManager& m = build();
  ASSERT_EQ(m.loadServers(), ERROR_ok);
  held.release();
  // The port actually used is what gets stored, first + 1, so later starts use the same one.
  EXPECT_EQ(rows("SELECT server_id, server_port, server_autostart, server_machine_id FROM servers;"),
            (std::vector<std::vector<std::string>>{{"1", std::to_string(first + 1), "1", dbtest::kMachineId}}));
  EXPECT_EQ(getServerStatus(1), SERVER_STATUS_ONLINE);
  // The folder is the instance's file base from the fixture with virtualserver_ and the server id
  // added.
  EXPECT_EQ(rows("SELECT value FROM server_properties WHERE server_id = 1 AND id = 1 AND ident = "
                 "'virtualserver_filebase';"),
            (std::vector<std::vector<std::string>>{{dir.str() + "/files/virtualserver_1"}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "files" / "virtualserver_1"));
  // The server came up with its default channel.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM channels WHERE server_id = 1;"), (std::vector<std::vector<std::string>>{{"1"}}));
  // The same 40-character token is handed to the assembly once and kept as the token of the first
  // start.
  ASSERT_EQ(assembly->tokens.size(), 1u);
  EXPECT_EQ(assembly->tokens[0].size(), 40u);
  EXPECT_EQ(MultiPurposeSingleton::instance().firstStartToken(), assembly->tokens[0]);
  // The token never reaches the log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(assembly->tokens[0]), std::string::npos);
}

TEST_P(ManagerTest, LoadingDeniesASecondServerWithTheSameUniqueId) {
  if (!ready()) return;
  const uint64_t first = storeServer();
  const uint64_t second = storeServer();
  // The third server is not marked for autostart; it shows that loading passes over such a server
  // without a denial.
  const uint64_t manual = storeServer(false);
  // Both stored with the same identity key, so both have the same unique id.
  RandomNumberSlot random;
  KeyManager keys(getThreadRandomNumber(random));
  for (uint64_t id : {first, second}) {
    Variables properties(virtualServerPropertyPrototype());
    // The stored properties are loaded first, so that saving changes the key and the unique id and
    // writes the rest back as it was.
    ASSERT_EQ(loadPropertiesById(properties, PropertyTable::server, id, id), 0u);
    properties.setTextVariable(server_prop::virtualserver_keypair, keys.privateKeyText());
    // The unique id is the hash of the public key, so two servers with one key necessarily share
    // it.
    properties.setTextVariable(server_prop::virtualserver_unique_identifier, sha1Base64(keys.publicKeyText()));
    ASSERT_EQ(saveVariablesToDatabase(properties, PropertyTable::server, id, id), 0u);
  }
  VirtualServerManager& m = build();
  // A denied server is logged and skipped; the loading as a whole still succeeds.
  ASSERT_EQ(m.loadServers(), ERROR_ok);
  EXPECT_EQ(getServerStatus(first), SERVER_STATUS_ONLINE);
  // The first of the two is already running when the second is tried, so the second is the one
  // denied.
  EXPECT_EQ(getServerStatus(second), SERVER_STATUS_OFFLINE);
  EXPECT_EQ(getServerStatus(manual), SERVER_STATUS_OFFLINE);  // not marked for autostart
  EXPECT_EQ(m.getServer(second), nullptr);
  EXPECT_EQ(log.count("loading VirtualServer(" + std::to_string(second) +
                          ") start denied, error: server is already running under a different serverID",
                      LOG_ERROR),
            1u);
  // The warning about no matching machine id must not appear, since servers were found and only
  // one start was denied.
  EXPECT_EQ(log.count("no VirtualServer matches supplied machine_id(machine-a)", LOG_WARNING), 0u);
}

TEST_P(ManagerTest, AddServerDatabaseErrorsComeBackAsCodes) {
  if (!ready()) return;
  const struct {
    const char* name;
    const char* script;
    const char* line;  // logged at ERROR
  } cases[] = {
      {"listing the used ports", "server_list_by_machine_id.sql", "database error while probing ports"},
      {"copying the default groups", "perm_copy_default_permissions.sql", "addServer() failed to copy defaults"},
  };
  VirtualServerManager& m = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good script is kept so that it can be put back, and the next case then has only its own
    // script broken.
    const std::string original = readFile((dir.path() / "sql" / c.script).string());
    script(c.script, "UPDATE no_such_table SET x = 0;");
    // Scripts are cached after use, so without this the manager could go on with the good text.
    db->scriptCache().clear();
    log.clear();
    uint16_t port = 0;
    uint64_t id = 0;
    std::string token;
    // Port 0 asks the manager to choose, which makes it list the used ports and so reach the first
    // broken script.
    EXPECT_NE(m.addServer(Variables(virtualServerPropertyPrototype()), {}, false, "", port, id, token), ERROR_ok);
    script(c.script, original);
    db->scriptCache().clear();
    EXPECT_EQ(log.count(c.line, LOG_ERROR), 1u);
    // Whichever step fails, no server row may remain and no token may be handed out.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM servers;"), (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_TRUE(token.empty());
  }
}

// The host's channel-created callback, with what it was told.
std::vector<std::vector<uint64_t>> g_createdChannels;
// A free function has no test object to write to, hence the global list, which the test clears
// before each case.
void recordCreatedChannel(uint64_t serverId, uint64_t invoker, uint64_t channelId) {
  g_createdChannels.push_back({serverId, invoker, channelId});
}

TEST_P(ManagerTest, AddServerChoosesItsPortStoresItAndHandsOutTheToken) {
  if (!ready()) return;
  // The first two cases need neighbouring ports: one takes start, the other start + 1.
  const uint16_t start = freeLoopbackPortRun(2);  // the second server takes the next
  setStartParameter(start_param::default_voice_port, std::to_string(start));
  // Each case runs on a new manager and keeps the servers made before it.
  const struct {
    const char* name;
    uint16_t requestedPort;  // 0: the manager chooses
    uint16_t expectedPort;
  } cases[] = {
      {"first free port", 0, start},
      {"a stored server's port is passed over", 0, static_cast<uint16_t>(start + 1)},
      {"a given port is taken as it is", freeLoopbackPort(SOCK_DGRAM), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_createdChannels.clear();
    log.clear();
    KL3ServerCallbacks callbacks;
    callbacks.onChannelCreated = recordCreatedChannel;
    // The database outlives each manager. In the second case the first server is no longer
    // running, but its stored port still counts as taken, so the choice falls on start + 1.
    VirtualServerManager& m = build({}, 0, callbacks);

    Variables requested(virtualServerPropertyPrototype());
    requested.setVariableAsInt(server_prop::virtualserver_maxclients, 5);
    uint16_t port = c.requestedPort;
    uint64_t id = 0;
    std::string token;
    ASSERT_EQ(m.addServer(requested, {}, false, "", port, id, token), ERROR_ok);
    // An expected port of 0 stands for the requested one, as in the third case, whose free port is
    // only known when the table is built.
    const uint16_t expected = c.expectedPort != 0 ? c.expectedPort : c.requestedPort;
    EXPECT_EQ(port, expected);
    EXPECT_EQ(getServerStatus(id), SERVER_STATUS_ONLINE);
    ASSERT_NE(m.getServer(id), nullptr);
    EXPECT_EQ(token.size(), 40u);
    // Each build makes a new assembly, so its list holds the token of this case alone.
    EXPECT_EQ(assembly->tokens, std::vector<std::string>{token});
    const std::string sid = std::to_string(id);
    EXPECT_EQ(
        rows("SELECT server_port, server_autostart, server_machine_id FROM servers WHERE server_id = " + sid + ";"),
        (std::vector<std::vector<std::string>>{{std::to_string(expected), "1", dbtest::kMachineId}}));
    // The requested items, the default name and the privilege key are stored.
    EXPECT_EQ(rows("SELECT ident, value FROM server_properties WHERE server_id = " + sid + " AND id = " + sid +
                   " AND ident IN ('virtualserver_maxclients', 'virtualserver_name') ORDER BY ident;"),
              (std::vector<std::vector<std::string>>{{"virtualserver_maxclients", "5"},
                                                     {"virtualserver_name", "Korvalink3 Server"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM tokens WHERE server_id = " + sid + " AND token_key = '" + token + "';"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    // The host learns of the default channel.
    ASSERT_EQ(g_createdChannels.size(), 1u);
    EXPECT_EQ(g_createdChannels[0][0], id);
    // The channel was made by the server itself, so the invoker is 0 and not a client id.
    EXPECT_EQ(g_createdChannels[0][1], 0u);
    EXPECT_EQ(log.count("addServer() VirtualServer(" + sid + ") started", LOG_INFO), 1u);
    // Ends the running server before the next case builds a manager on the same UDP server.
    manager.reset();
  }
}

TEST_P(ManagerTest, AddServerOnAHeldPortLeavesNothingBehind) {
  if (!ready()) return;
  VirtualServerManager& m = build();
  const uint16_t held = freeLoopbackPort(SOCK_DGRAM);
  HeldPort holder(SOCK_DGRAM, held);
  ASSERT_TRUE(holder.bound());
  uint16_t port = held;
  uint64_t id = 0;
  std::string token;
  // A port that was asked for is never replaced by the next free one, unlike the default server's
  // port, so the call fails.
  EXPECT_EQ(m.addServer(Variables(virtualServerPropertyPrototype()), {}, false, "", port, id, token),
            ERROR_port_already_in_use);
  holder.release();
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM servers;"), (std::vector<std::vector<std::string>>{{"0"}}));
  // In an empty database the first server would get id 1, so this is the status a half-made server
  // would have left.
  EXPECT_EQ(getServerStatus(1), SERVER_STATUS_OFFLINE);
  EXPECT_EQ(log.count("addServer() failed to start VirtualServer, error: port already in use", LOG_ERROR), 1u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, ManagerTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

// A fixture without a manager, so the copying can be checked on all backends while the manager
// tests run on one.
class CopiedDefaultGroups : public dbtest::SchemaDatabase {};

TEST_P(CopiedDefaultGroups, NewServerIsStoredWithTheCopiesOfTheDefaultTemplatesAsDefaults) {
  if (!ready()) return;
  openWithSchema();
  if (!ready()) return;
  Variables& instance = MultiPurposeSingleton::instance().instanceProperties();
  // The four template groups are those set for the instance, and the copies go to server 9.
  ASSERT_EQ(copyDefaultPermissions(
                9, instance.getVariableAsUInt64(instance_prop::serverinstance_template_serverdefault_group),
                instance.getVariableAsUInt64(instance_prop::serverinstance_template_serveradmin_group),
                instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeldefault_group),
                instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeladmin_group), "key", false),
            0u);
  Variables properties(virtualServerPropertyPrototype());
  ASSERT_EQ(loadPropertiesById(properties, PropertyTable::server, 9, 9), 0u);
  // Finds a copy through its name, which it shares with its template: templates belong to server
  // 0, copies to server 9. Unless exactly one group matches, the answer is 0.
  const auto copyOf = [&](const char* table, uint64_t templateId) {
    const auto found = rows(std::string("SELECT c.group_id FROM ") + table + " c JOIN " + table +
                            " t ON t.name = c.name WHERE c.server_id = 9 AND t.server_id = 0 AND t.group_id = " +
                            std::to_string(templateId) + ";");
    return found.size() == 1 ? std::stoull(found[0][0]) : 0;
  };
  const uint64_t serverDefault =
      copyOf("groups_server", instance.getVariableAsUInt64(instance_prop::serverinstance_template_serverdefault_group));
  const uint64_t channelDefault = copyOf(
      "groups_channel", instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeldefault_group));
  const uint64_t channelAdmin =
      copyOf("groups_channel", instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeladmin_group));
  // The lookup answers 0 when it finds no copy, and an unset property could be 0 too, so equality
  // alone would not prove that the copy exists.
  EXPECT_NE(serverDefault, 0u);
  // The two must differ, or mixing them up would go unnoticed below; this also fails if neither
  // copy was found.
  EXPECT_NE(channelDefault, channelAdmin);
  EXPECT_EQ(properties.getVariableAsUInt64(server_prop::virtualserver_default_server_group), serverDefault);
  EXPECT_EQ(properties.getVariableAsUInt64(server_prop::virtualserver_default_channel_group), channelDefault);
  EXPECT_EQ(properties.getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group), channelAdmin);
}

INSTANTIATE_TEST_SUITE_P(Plugins, CopiedDefaultGroups, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
