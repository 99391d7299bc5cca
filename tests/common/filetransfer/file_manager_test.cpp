// The file-transfer service in process: real loopback connections, real
// files, and a clock the test moves for the time-outs.

#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "file_transfer_harness.h"

namespace filetransfer::test {
namespace {

using namespace std::chrono_literals;

// Drives the file-transfer service from registration to final report. A test registers an upload
// or download, waits until it is announced, connects to the port, sends the transfer's key ahead
// of any data, and reads the result from the report. Failures found on registering are returned at
// once, while later ones arrive only in a report. The numbers passed on registering choose the
// keys, whereas waitReady and waitReport take the transfer ids, which the manager hands out from
// 1; the two differ once a registration is refused. Time-outs are reached by advancing the harness
// clock.
TEST(FileManager, UploadThenPartialDownloadMoveTheBytes) {
  FileTransferHarness h;
  ASSERT_EQ(h.constructionError(), 0u);
  const std::string bytes = FileTransferHarness::content(100000);

  ASSERT_EQ(h.upload("t.bin", bytes.size(), 1), ERROR_ok);
  const auto announced = h.waitReady(1);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->seek_position, 0u);
  PortClient uploader(h.port());
  ASSERT_TRUE(uploader.send(FileTransferHarness::key(1) + bytes));
  // Closing the sending side after the last byte lets the upload end without the wait that a
  // connection left open would cause.
  uploader.closeSending();
  ASSERT_TRUE(h.pumpUntil([&] { return h.reportCount() == 1; }));
  const Report up = *h.waitReport(1);
  EXPECT_EQ(up.code, ERROR_file_transfer_complete);
  EXPECT_EQ(up.text, "file transfer complete");
  EXPECT_EQ(up.reachedSize, 100000u);
  EXPECT_EQ(up.moved, 100000u);
  EXPECT_FALSE(up.download);
  EXPECT_FALSE(up.beforeAnnouncement);
  EXPECT_EQ(up.clientTransferId, 40);
  EXPECT_EQ(h.readFile("t.bin"), bytes);

  ASSERT_EQ(h.download("t.bin", 60000, 2), ERROR_ok);
  const auto offered = h.waitReady(2);
  ASSERT_TRUE(offered);
  // The size announced is that of the whole file, not of the 40000 bytes left after the seek
  // position.
  EXPECT_EQ(offered->total_size, 100000u);
  PortClient downloader(h.port());
  ASSERT_TRUE(downloader.send(FileTransferHarness::key(2)));
  std::optional<std::string> received;
  // The client has to read on a second thread, because this one is busy driving the transfer to
  // its end.
  std::thread reader([&] { received = downloader.readToEnd(); });
  h.pumpUntil([&] { return h.reportCount() == 2; });
  // `received` is written by the reader thread, so it may be looked at only after the join.
  reader.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, bytes.substr(60000));
  const Report down = *h.waitReport(2);
  EXPECT_EQ(down.code, ERROR_file_transfer_complete);
  EXPECT_TRUE(down.download);
  EXPECT_EQ(down.reachedSize, 100000u) << "the position reached";
  EXPECT_EQ(down.moved, 40000u) << "the bytes sent from the seek position on";
}

// What the peer does with its connection. The variants that keep it open can end only when the
// clock is moved.
enum class Client { sendAllAndClose, sendAllKeepOpen, sendExtraByte, closeEarly, sendHalfKeepOpen, neverConnect };

TEST(FileManager, UploadEndCodes) {
  const struct {
    const char* name;
    Client client;
    bool quickFinish;
    // The two times enclose each time-out to the millisecond: at 200 ms nothing has ended yet, at
    // 201 ms it has. An endAtMs of 0 means that the client's behaviour alone ends the transfer and
    // the clock stays put.
    int64_t quietUntilMs;  // no end up to here
    int64_t endAtMs;
    uint32_t code;
  } cases[] = {
      {"closed after all bytes", Client::sendAllAndClose, true, 0, 0, ERROR_file_transfer_complete},
      {"left open, quick finish", Client::sendAllKeepOpen, true, 200, 201, ERROR_file_transfer_complete},
      {"left open, proto 1", Client::sendAllKeepOpen, false, 500, 501, ERROR_file_transfer_complete},
      {"one byte too many", Client::sendExtraByte, true, 0, 0, ERROR_file_input_output_error},
      {"closed early", Client::closeEarly, true, 0, 0, ERROR_lost_file_transfer_connection},
      {"idle for 30 s", Client::sendHalfKeepOpen, true, 30000, 30001, ERROR_lost_file_transfer_connection},
      {"never connected", Client::neverConnect, true, 10000, 10001, ERROR_could_not_open_file_transfer_connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransferHarness h;
    const std::string bytes = FileTransferHarness::content(40000);
    // The flags are overwrite, resume and quick finish, in this order; the last one shortens the
    // wait for an open connection from 500 to 200 ms.
    ASSERT_EQ(h.upload("f.bin", bytes.size(), 1, false, false, c.quickFinish), ERROR_ok);
    ASSERT_TRUE(h.waitReady(1));
    PortClient client(h.port());
    const std::string key = FileTransferHarness::key(1);
    switch (c.client) {
      case Client::sendAllAndClose:
        client.send(key + bytes);
        client.closeSending();
        break;
      case Client::sendAllKeepOpen:
        client.send(key + bytes);
        break;
      case Client::sendExtraByte:
        client.send(key + bytes + "!");
        break;
      case Client::closeEarly:
        client.send(key + bytes.substr(0, 1000));
        client.closeNow();
        break;
      case Client::sendHalfKeepOpen:
        client.send(key + bytes.substr(0, 20000));
        break;
      case Client::neverConnect:
        // The connection closes without having sent a key, so the transfer never gets one attached
        // and runs into the 10 s limit.
        client.closeNow();
        break;
    }
    if (c.client == Client::sendAllKeepOpen) {
      // All bytes must have arrived before the clock moves, or the wait measured below would not
      // start from the complete upload.
      ASSERT_TRUE(h.pumpUntil([&] { return h.uploadedSoFar("f.bin") == bytes.size(); }));
    }
    if (c.client == Client::sendHalfKeepOpen) {
      // Likewise the idle time may be measured only once the half that was sent has been stored.
      ASSERT_TRUE(h.pumpUntil([&] { return h.uploadedSoFar("f.bin") == 20000; }));
    }
    if (c.endAtMs != 0) {
      h.advance(c.quietUntilMs);
      // Waits 100 ms of real time, so that an end that comes too early has a chance to show up.
      EXPECT_FALSE(h.waitReport(1, 100ms)) << "ended too soon";
      h.advance(c.endAtMs - c.quietUntilMs);
    } else {
      h.pumpUntil([&] { return h.reportCount() != 0; });
    }
    const auto report = h.waitReport(1);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, c.code);
  }
}

// These failures need the file on disk, so registering succeeds and the error follows in a report
// marked as coming before the announcement. The ready callback must not have been called for such
// a transfer.
TEST(FileManager, OpeningAndPositionFailuresEndBeforeTheAnnouncement) {
  FileTransferHarness h;
  h.writeFile("have.bin", std::string(500, 'a'));
  const struct {
    const char* name;
    std::function<ResultCode(FileTransferHarness&, int)> start;
    uint32_t code;
    uint64_t diskSize;
    // Only the refused resume reports a position: the partial file already holds 500 bytes, more
    // than the 100 announced for the whole upload.
    uint64_t reached;
  } cases[] = {
      {"download beyond the end", [](auto& t, int k) { return t.download("have.bin", 501, k); },
       ERROR_invalid_file_size, 500, 0},
      {"resume smaller than the partial file", [](auto& t, int k) { return t.upload("have.bin", 100, k, false, true); },
       ERROR_invalid_file_size, 500, 500},
      {"existing file without flags", [](auto& t, int k) { return t.upload("have.bin", 900, k); },
       ERROR_file_already_exists, 500, 0},
      {"missing file", [](auto& t, int k) { return t.download("none.bin", 0, k); }, ERROR_file_not_found, 0, 0},
  };
  // Serves both as key number and as expected transfer id. They stay in step because every case is
  // registered successfully and the ids of ended transfers are not given out again while the clock
  // stands still.
  uint16_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.start(h, id), ERROR_ok);
    const auto report = h.waitReport(id);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, c.code);
    EXPECT_EQ(report->diskSize, c.diskSize);
    EXPECT_EQ(report->reachedSize, c.reached);
    EXPECT_EQ(report->moved, 0u) << "nothing moved";
    EXPECT_TRUE(report->beforeAnnouncement);
    EXPECT_FALSE(h.readyCalled(id));
    ++id;
  }
}

// A seek position equal to the file size is valid and leaves 0 bytes to send, whereas 501 of 500
// is refused. The client still has to connect with its key before the transfer completes.
TEST(FileManager, DownloadFromTheEndCompletesAtOnce) {
  FileTransferHarness h;
  h.writeFile("have.bin", std::string(500, 'a'));
  ASSERT_EQ(h.download("have.bin", 500, 1), ERROR_ok);
  ASSERT_TRUE(h.waitReady(1));
  PortClient client(h.port());
  client.send(FileTransferHarness::key(1));
  EXPECT_EQ(client.readToEnd(), std::string());
  EXPECT_EQ(h.waitReport(1)->code, ERROR_file_transfer_complete);
}

TEST(FileManager, ServerLimitOf5760MovesAtMost360BytesPerTick) {
  FileTransferHarness h;
  // Limits of 0 are raised to the minimum of 5760 bytes per second, which is 360 per tick.
  ASSERT_EQ(h.manager->setServerBandwidthLimits(1, {0, 0}), ERROR_ok);
  ASSERT_EQ(h.upload("slow.bin", 1000, 1), ERROR_ok);
  ASSERT_TRUE(h.waitReady(1));
  PortClient client(h.port());
  // All 1000 bytes are sent at once, so only the limit can hold them back.
  client.send(FileTransferHarness::key(1) + FileTransferHarness::content(1000));
  // Waits up to 20 s for the expected size, then a little longer, so that bytes beyond the budget
  // would show up as a larger result.
  const auto settle = [&](uint64_t expected) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (h.uploadedSoFar("slow.bin") < expected && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // nothing more may arrive without a tick
    return h.uploadedSoFar("slow.bin");
  };
  EXPECT_EQ(settle(360), 360u);
  // The time passed in has not moved; the tick itself opens the next window, and 360 + 360 = 720.
  h.manager->runTick(h.manager->now());
  EXPECT_EQ(settle(720), 720u);
  client.closeSending();
  // The third tick covers the last 280 bytes, and the end of the stream is already waiting behind
  // them.
  h.manager->runTick(h.manager->now());
  ASSERT_TRUE(h.waitReport(1));
  EXPECT_EQ(h.waitReport(1)->code, ERROR_file_transfer_complete);
}

TEST(FileManager, AnIdleTickMakesUpTheRefillsItMissedWhenATransferIsRegistered) {
  // The tick of its own timer, on a clock the test moves: with nothing
  // registered the timer stops after the first tick.
  std::atomic<int64_t> now{0};
  FileManagerOptions options;
  // The clock counts nanoseconds; the ten seconds below are 10'000'000'000.
  options.clock = [&] { return now.load(); };
  ResultCode error = 1;
  FileManager manager([](uint16_t, uint32_t, const std::string&, uint64_t, uint64_t, uint16_t, uint16_t, bool, uint64_t,
                         uint64_t, bool) {},
                      {"127.0.0.1"}, freeLoopbackPort(SOCK_STREAM), error, options);
  ASSERT_EQ(error, ERROR_ok);
  manager.addVirtualServer(1);
  manager.setInstanceBandwidthLimits({16000, 16000});
  {
    // request() and budget() are called with the manager's mutex held. The block releases it
    // before the upload is registered.
    LockGuard<Mutex> lock(manager.mutex());
    // Asking for an unlimited amount takes whatever the budget holds in both directions.
    bandwidth::Pair everything{bandwidth::kUnlimited, bandwidth::kUnlimited};
    manager.request(everything);  // the budget drained
  }
  // Ten seconds later a transfer is registered: the budget is full at once,
  // as the ticks of those ten seconds would have left it.
  now = 10'000'000'000;
  TempDir dir;
  // Registering makes up for the missed refills. At 1000 bytes per tick the budget is full after
  // 16 ticks, one second, so ten idle seconds give 16000 and not 160000.
  ASSERT_EQ(manager.initUpload(
                dir.path().string() + "/", "late.bin", 1, 1, "127.0.0.1", {.overwrite = true}, 1, 10,
                FileTransferHarness::key(1), [](auto, File_Transfer_Mutable_Info) {}, false),
            ERROR_ok);
  {
    LockGuard<Mutex> lock(manager.mutex());
    EXPECT_EQ(manager.budget(), (bandwidth::Pair{16000, 16000}));
  }
  // `dir` is declared after the manager and so is destroyed before it. Stopping here ends the work
  // on late.bin while its directory still exists.
  manager.stop();
}

TEST(FileManagerRegistry, IdsAreReusedLastInFirstOut) {
  FileTransferHarness h;
  for (int n = 1; n <= 9; ++n) ASSERT_EQ(h.upload("f" + std::to_string(n), 10, n), ERROR_ok);
  for (uint16_t id = 1; id <= 9; ++id) ASSERT_TRUE(h.waitReady(id));
  {
    LockGuard<Mutex> lock(h.manager->mutex());
    ResultCode error = 0;
    // The entry is looked up and used under one hold of the mutex, so it can't be released in
    // between.
    const TransferEntry* entry = h.manager->findTransfer(5, error);
    ASSERT_NE(entry, nullptr);
    entry->transfer->finish(ERROR_file_transfer_canceled, true);
    EXPECT_EQ(h.manager->findTransfer(99, error), nullptr);
    EXPECT_EQ(error, ERROR_invalid_file_transfer_id);
  }
  EXPECT_EQ(h.waitReport(5)->code, ERROR_file_transfer_canceled);
  EXPECT_FALSE(std::filesystem::exists(h.path("f5"))) << "a canceled upload may delete its file";
  h.advance(30001);  // id 5 released; the others end with 2059 now
  ASSERT_EQ(h.upload("again", 10, 50), ERROR_ok);
  // Only id 5 has been released by now, so the new transfer gets it instead of 10.
  ASSERT_TRUE(h.waitReady(5));
  PortClient stale(h.port());
  // Id 5 is in use again, but under key 50. The old key must not lead to the new transfer.
  stale.send(FileTransferHarness::key(5));
  EXPECT_TRUE(stale.closedWithin(10s)) << "the released key is gone";
}

TEST(FileManagerRegistry, ClientLimitRefusesWithoutLeavingAKey) {
  FileTransferHarness h;
  for (int n = 1; n <= 10; ++n) ASSERT_EQ(h.upload("f" + std::to_string(n), 10, n), ERROR_ok);
  // The eleventh transfer of one client is refused on registering, so no report follows.
  EXPECT_EQ(h.upload("f11", 10, 11), ERROR_file_transfer_limit_reached);
  EXPECT_EQ(h.upload("other", 10, 12, false, false, true, 6), ERROR_ok) << "another client has its own ten";
  // Keys must be unique across clients: this one comes from another client but repeats key 1.
  EXPECT_EQ(h.upload("dup", 10, 1, false, false, true, 6), ERROR_invalid_file_transfer_id) << "key in use";
  EXPECT_EQ(h.upload("both", 10, 13, true, true), ERROR_overwrite_excludes_resume);
  PortClient refused(h.port());
  refused.send(FileTransferHarness::key(11));
  EXPECT_TRUE(refused.closedWithin(10s));

  // As soon as one of the ten ends, a new one is accepted.
  ASSERT_TRUE(h.waitReady(1));
  PortClient first(h.port());
  first.send(FileTransferHarness::key(1) + "0123456789");
  first.closeSending();
  // Each check waits only 1 ms for the report, so that pumping goes on between the checks.
  ASSERT_TRUE(h.pumpUntil([&] { return h.waitReport(1, 1ms).has_value(); }));
  // Key 11 belonged to the refused upload. Had the refusal kept it, this would fail as a
  // duplicate.
  EXPECT_EQ(h.upload("f11", 10, 11), ERROR_ok);
  PortClient again(h.port());
  again.send(FileTransferHarness::key(1));
  EXPECT_TRUE(again.closedWithin(10s)) << "a used key is refused";
}

TEST(FileManagerRegistry, ASecondUploadIsRefusedAndADownloadFollowsTheUpload) {
  FileTransferHarness h;
  const std::string bytes = FileTransferHarness::content(70000);
  ASSERT_EQ(h.upload("shared.bin", bytes.size(), 1), ERROR_ok);
  // Even with the overwrite flag, a second upload to a file still being written is refused.
  EXPECT_EQ(h.upload("shared.bin", bytes.size(), 2, true), ERROR_file_already_in_use);
  ASSERT_TRUE(h.waitReady(1));
  ASSERT_EQ(h.download("shared.bin", 0, 3), ERROR_ok);
  // The download has key 3 but id 2, because the refused upload used up no id.
  const auto offered = h.waitReady(2);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->total_size, bytes.size()) << "the size the file will have";

  // The downloader connects before any byte has been uploaded, so it has to wait for data at the
  // current end of the file.
  PortClient downloader(h.port());
  downloader.send(FileTransferHarness::key(3));
  std::optional<std::string> received;
  std::thread reader([&] { received = downloader.readToEnd(); });
  PortClient uploader(h.port());
  uploader.send(FileTransferHarness::key(1) + bytes.substr(0, 30000));
  // Pausing at 30000 of 70000 bytes makes the download meet a file that is still growing. It must
  // go on to the announced size and not stop at what is there.
  h.pumpUntil([&] { return h.uploadedSoFar("shared.bin") == 30000; });
  uploader.send(bytes.substr(30000));
  uploader.closeSending();
  h.pumpUntil([&] { return h.reportCount() == 2; });
  reader.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, bytes);
  EXPECT_EQ(h.upload("shared.bin", bytes.size(), 4, true), ERROR_ok) << "accepted once the first has ended";
}

TEST(FileManagerRegistry, RemovingAServerInterruptsItsTransfers) {
  FileTransferHarness h;
  ASSERT_EQ(h.upload("a.bin", 10, 1), ERROR_ok);
  // Registering succeeds although the file doesn't exist, since it is opened only afterwards.
  ASSERT_EQ(h.download("missing-later.bin", 0, 2), ERROR_ok);
  ASSERT_TRUE(h.waitReady(1));
  h.manager->removeVirtualServer(1);
  EXPECT_EQ(h.waitReport(1)->code, ERROR_file_transfer_interrupted);
  // An unknown server is refused on registering, the same error that its statistics give below.
  EXPECT_EQ(h.upload("b.bin", 10, 3), ERROR_invalid_server_connection_handler_id);
  ResultCode error = 0;
  h.manager->getServerStats(1, h.manager->now(), error);
  EXPECT_EQ(error, ERROR_invalid_server_connection_handler_id);
  // A removed server id can be added again.
  h.manager->addVirtualServer(1);
  h.manager->getClientStats(9, 1, h.manager->now(), error);
  EXPECT_EQ(error, ERROR_ok) << "a client without transfers has zeroed statistics";
}

TEST(FileManagerRegistry, RunningTransfersHoldTheirFilesAndTheDirectoriesAboveThem) {
  FileTransferHarness h;
  h.writeFile("read.bin", FileTransferHarness::content(100));
  ASSERT_EQ(h.upload("up.bin", 10, 1), ERROR_ok);
  ASSERT_EQ(h.download("read.bin", 0, 2), ERROR_ok);
  ASSERT_TRUE(h.waitReady(1));
  ASSERT_TRUE(h.waitReady(2));
  std::string folder = h.directory();
  // directory() ends with a separator. Dropping it gives the second spelling of the folder, and
  // both must count as in use.
  folder.pop_back();
  // Paths match by whole components after normalizing: "./up.bin" is the file itself, but "up" and
  // "up.bin.old" only share letters with it. A path below a running file is not held, and another
  // server's id finds nothing.
  const struct {
    uint64_t serverId;
    std::string path;
    bool inUse;
  } cases[] = {
      {1, h.path("up.bin"), true},
      {1, h.path("read.bin"), true},
      {1, h.directory(), true},
      {1, folder, true},
      {1, h.directory() + "./up.bin", true},
      {1, h.path("up"), false},
      {1, h.path("up.bin.old"), false},
      {1, h.path("up.bin/inside"), false},
      {1, folder + "-other/up.bin", false},
      {2, h.path("up.bin"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.manager->isPathInUse(c.serverId, c.path), c.inUse) << c.path;

  // Neither call may end a transfer: the first names a file beside the running ones, the second
  // the right folder under the wrong server.
  h.manager->interruptTransfersBelow(1, h.path("other.bin"));
  h.manager->interruptTransfersBelow(2, folder);
  EXPECT_TRUE(h.manager->isPathInUse(1, h.path("up.bin"))) << "a path beside it or another server's ends nothing";
  // Naming the folder ends the upload and the download alike, although neither path was given
  // itself.
  h.manager->interruptTransfersBelow(1, folder);
  EXPECT_EQ(h.waitReport(1)->code, ERROR_file_transfer_interrupted);
  EXPECT_EQ(h.waitReport(2)->code, ERROR_file_transfer_interrupted);
  EXPECT_FALSE(h.manager->isPathInUse(1, folder)) << "an ended transfer holds nothing";
}

TEST(FileManagerAdmission, AddressesWithTransfersWaitBesideTheSharedPlaces) {
  FileTransferHarness h;
  // Each registered transfer reserves one place for its address, so 3 + 20 = 23 connections may
  // wait.
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(h.upload("w" + std::to_string(n), 10, n), ERROR_ok);
  // Three places for the registered transfers of 127.0.0.1, then the 20
  // shared ones; the next connection is closed at once.
  std::vector<std::unique_ptr<PortClient>> waiting;
  for (int i = 0; i < 23; ++i) {
    waiting.push_back(std::make_unique<PortClient>(h.port()));
    ASSERT_TRUE(waiting.back()->connected());
    waiting.back()->send("k");  // proves the connection is accepted before the next
  }
  // Gives the service time to take in all 23, so that the next connection finds every place taken.
  std::this_thread::sleep_for(100ms);
  PortClient extra(h.port());
  // The limit is below the 2 s that a connection without a key may wait, so being closed within it
  // shows a refusal on arrival and not a time-out.
  EXPECT_TRUE(extra.closedWithin(1500ms));
  EXPECT_FALSE(waiting.front()->closedWithin(1ms)) << "the waiting ones are still open";
  // Without a key they are closed after the 2 s wait, and their places free.
  for (auto& client : waiting) EXPECT_TRUE(client->closedWithin(10s));
  PortClient later(h.port());
  later.send(FileTransferHarness::key(1));
  // Staying open is the sign of success here, as a connection with an unknown key is closed.
  EXPECT_FALSE(later.closedWithin(300ms)) << "a good key is attached";
}

TEST(FileManagerConstruction, AddressesAndBindFailures) {
  FileTransferHarness good({"127.0.0.1"});
  EXPECT_EQ(good.constructionError(), 0u);
  EXPECT_EQ(good.manager->getListenEndpoints(), std::vector<std::string>{"127.0.0.1"});
  ResultCode error = 0;
  // `good` still listens on this port, so binding it a second time has to fail.
  FileManager taken([](auto...) {}, {"127.0.0.1"}, good.port(), error);
  EXPECT_EQ(error, ERROR_no_network_port_available);
  // stop() is called after a failed construction too.
  taken.stop();
  // A free port is used here, so the address is the only thing that can be wrong.
  FileManager bad([](auto...) {}, {"not-an-address"}, freeLoopbackPort(SOCK_STREAM), error);
  EXPECT_EQ(error, ERROR_invalid_parameter);
  bad.stop();
}

}  // namespace
}  // namespace filetransfer::test
