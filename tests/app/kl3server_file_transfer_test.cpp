// End-to-end: the real kl3server's file-transfer port and the ft commands
// over raw ServerQuery, with plain sockets on loopback.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>

#include "query_line.h"
#include "query_answer.h"
#include "server_fixture.h"
#include "server_process.h"
#include "support/port_client.h"
#include "support/taken_port.h"

namespace {

using namespace std::chrono_literals;

std::string randomBytes(size_t size, uint32_t seed = 42) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

using query_answer::fieldOf;
using query_answer::unescapedFieldOf;

std::string fileContent(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileContent(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Where two long byte strings first differ, for a failure message.
std::string firstDifference(const std::string& got, const std::string& want) {
  const auto [at, ignored] = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at - got.begin());
}

TEST(Kl3ServerFileTransfer, DefaultAddressesAreLoggedAndAPortInUseEndsTheStart) {
  TempDir dir;
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  {
    ServerProcess server(dir.path(), {"filetransfer_ip=", "filetransfer_port=" + std::to_string(port)});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    const std::string text =
        "|FileManager   |   |listening on 0.0.0.0:" + std::to_string(port) + ", [::]:" + std::to_string(port);
    EXPECT_TRUE(ServerProcess::waitFor([&] { return serverLogs(dir.path()).find(text) != std::string::npos; }))
        << serverLogs(dir.path());
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << serverLogs(dir.path());
  }
  std::filesystem::remove_all(dir.path() / "logs");

  // Another listener holds 0.0.0.0:<port>.
  HeldPort holder(SOCK_STREAM, port, INADDR_ANY);
  ASSERT_TRUE(holder.bound());
  ServerProcess server(dir.path(), {"filetransfer_ip=", "filetransfer_port=" + std::to_string(port)});
  const int status = server.waitForExit();
  holder.release();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string logs = serverLogs(dir.path());
  EXPECT_NE(logs.find("filetransfer bind failed on 0.0.0.0:" + std::to_string(port) + "; reason: "), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("|CRITICAL|"), std::string::npos);
  EXPECT_NE(logs.find("Could not start file manager 258 no network port available"), std::string::npos) << logs;
}

TEST(Kl3ServerFileTransfer, ThePortClosesConnectionsWithoutAGoodKey) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  const uint16_t port = server.fileTransferPort();
  ASSERT_TRUE(ServerProcess::waitFor([&] { return PortClient(port).connected(); }));

  PortClient unknownKey(port);
  ASSERT_TRUE(unknownKey.send(randomBytes(32)));
  EXPECT_EQ(unknownKey.readToEnd(patience(1500ms)), std::string()) << "closed at once, nothing sent";

  PortClient shortKey(port);
  ASSERT_TRUE(shortKey.send(randomBytes(31)));
  EXPECT_EQ(shortKey.readToEnd(1000ms), std::nullopt) << "still waiting for the last byte";
  EXPECT_EQ(shortKey.readToEnd(patience(10s)), std::string()) << "closed after the 2 s key wait";

  // Addresses without transfers share 20 places in the key wait.
  std::vector<std::unique_ptr<PortClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<PortClient>(port));
    ASSERT_TRUE(idle.back()->send("x"));
  }
  std::this_thread::sleep_for(patience(200ms));  // the server takes in the 20 first
  PortClient extra(port);
  EXPECT_EQ(extra.readToEnd(patience(1500ms)), std::string()) << "the 21st is closed at once";
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << serverLogs(dir.path());
}

// A server whose ServerQuery session m_query has not logged in yet.
class Kl3ServerFileCommands : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    m_query = std::make_unique<QueryLine>(server->queryPort());
  }
  void TearDown() override {
    m_query.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0);
    }
  }
  void logIn() { ASSERT_EQ(m_query->command("login serveradmin " + setup.adminPassword), "error id=0 msg=ok\n\r"); }
  void useServer() { EXPECT_EQ(m_query->command("use sid=1"), "error id=0 msg=ok\n\r"); }
  std::string channelFile(const std::string& name) const {
    return (dir.path() / "files" / "virtualserver_1" / ("channel_" + kCid) / name).string();
  }
  // The transfer a start reply announced, as its client: the key, then
  // `bytes` (an upload's), then what the server sends until it closes.
  std::string transfer(const std::string& reply, const std::string& bytes = "") const {
    PortClient client(server->fileTransferPort());
    EXPECT_TRUE(client.send(unescapedFieldOf(reply, "ftkey") + bytes)) << reply;
    client.closeSending();
    return client.readToEnd(patience(20s)).value_or("<no end>");
  }

  static inline const std::string kCid = "1";
  std::unique_ptr<QueryLine> m_query;
};

TEST_F(Kl3ServerFileCommands, UploadDownloadResumeAndList) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const uint16_t port = server->fileTransferPort();
  EXPECT_EQ(m_query->command("ftgetfilelist cid=" + kCid + " cpw= path=\\/"),
            "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");

  // The server's connection info opens with the file-transfer figures.
  const std::string before = m_query->command("serverrequestconnectioninfo");
  ASSERT_TRUE(std::regex_search(before, std::regex("^connection_filetransfer_bandwidth_sent=\\d+ "
                                                   "connection_filetransfer_bandwidth_received=\\d+ "
                                                   "connection_filetransfer_bytes_sent_total=\\d+ "
                                                   "connection_filetransfer_bytes_received_total=\\d+ ")))
      << before;
  const uint64_t receivedBefore = std::stoull(fieldOf(before, "connection_filetransfer_bytes_received_total"));

  const std::string bytes = randomBytes(100000);
  const std::string started = m_query->command("ftinitupload clientftfid=1 name=\\/t.bin cid=" + kCid +
                                               " cpw= size=100000 overwrite=1 resume=0");
  ASSERT_TRUE(
      std::regex_match(started, std::regex("clientftfid=1 serverftfid=1 ftkey=\\S{32,64} port=" + std::to_string(port) +
                                           "( ip=127\\.0\\.0\\.1)? seekpos=0 proto=0\n\rerror id=0 msg=ok\n\r")))
      << started;
  const std::string key = unescapedFieldOf(started, "ftkey");
  ASSERT_EQ(key.size(), 32u);
  {
    PortClient upload(port);
    ASSERT_TRUE(upload.send(key + bytes));
    upload.closeSending();
    EXPECT_EQ(upload.readToEnd(patience(20s)), std::string());
  }
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    std::ifstream in(channelFile("t.bin"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) == bytes;
  }));
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    return fieldOf(m_query->command("serverrequestconnectioninfo"), "connection_filetransfer_bytes_received_total") ==
           std::to_string(receivedBefore + 100000);
  })) << m_query->command("serverrequestconnectioninfo");
  // The month counter follows once the transfer's end report is handled.
  EXPECT_TRUE(ServerProcess::waitFor(
      [&] { return fieldOf(m_query->command("serverinfo"), "virtualserver_month_bytes_uploaded") == "100000"; }));

  const std::string list = m_query->command("ftgetfilelist cid=" + kCid + " cpw= path=\\/");
  EXPECT_TRUE(std::regex_match(list, std::regex("cid=" + kCid +
                                                " path=\\\\/ name=t.bin size=100000 datetime=\\d+ type=1\n\r"
                                                "error id=0 msg=ok\n\r")))
      << list;

  const std::string offered =
      m_query->command("ftinitdownload clientftfid=2 name=\\/t.bin cid=" + kCid + " cpw= seekpos=60000");
  ASSERT_NE(offered.find(" size=100000 proto=0\n\rerror id=0 msg=ok"), std::string::npos) << offered;
  {
    PortClient download(port);
    ASSERT_TRUE(download.send(unescapedFieldOf(offered, "ftkey")));
    EXPECT_EQ(download.readToEnd(patience(20s)), bytes.substr(60000));
  }

  // An upload cut after 40000 bytes resumes where it stopped.
  const std::string cut = m_query->command("ftinitupload clientftfid=3 name=\\/r.bin cid=" + kCid +
                                           " cpw= size=100000 overwrite=0 resume=0");
  {
    PortClient upload(port);
    ASSERT_TRUE(upload.send(unescapedFieldOf(cut, "ftkey") + bytes.substr(0, 40000)));
  }
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    return std::filesystem::exists(channelFile("r.bin")) && std::filesystem::file_size(channelFile("r.bin")) == 40000;
  }));
  std::string resumed;
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    // The first transfer must have ended before the file is free again.
    resumed = m_query->command("ftinitupload clientftfid=4 name=\\/r.bin cid=" + kCid +
                               " cpw= size=100000 overwrite=0 resume=1");
    return resumed.find("seekpos=40000") != std::string::npos;
  })) << resumed;
  {
    PortClient upload(port);
    ASSERT_TRUE(upload.send(unescapedFieldOf(resumed, "ftkey") + bytes.substr(40000)));
    upload.closeSending();
    upload.readToEnd(patience(20s));
  }
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    std::ifstream in(channelFile("r.bin"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) == bytes;
  }));

  // The server's byte counters are stored: a restart finds what the
  // transfers counted, so the monthly quota does not start over. At least
  // the bytes that moved are counted (t.bin, r.bin in two parts, the
  // download from 60000 on) once every end report is in.
  const std::vector<std::pair<std::string, uint64_t>> leastCounted = {
      {"virtualserver_month_bytes_uploaded", 200000},
      {"virtualserver_total_bytes_uploaded", 200000},
      {"virtualserver_month_bytes_downloaded", 40000},
      {"virtualserver_total_bytes_downloaded", 40000},
  };
  std::string counted;
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    counted = m_query->command("serverinfo");
    for (const auto& [field, least] : leastCounted)
      if (std::stoull("0" + fieldOf(counted, field)) < least) return false;
    return true;
  })) << counted;
  m_query.reset();
  ASSERT_NO_FATAL_FAILURE(restartServer());
  m_query = std::make_unique<QueryLine>(server->queryPort());
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const std::string restarted = m_query->command("serverinfo");
  for (const auto& [field, least] : leastCounted)
    EXPECT_EQ(fieldOf(restarted, field), fieldOf(counted, field)) << field;
}

TEST_F(Kl3ServerFileCommands, RefusalsAnswerWithAStatusLineOrAnError) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  EXPECT_EQ(m_query->command("ftinitupload clientftfid=1 name=\\/t.bin cid=1 cpw= size=1 overwrite=1 resume=0"),
            "error id=1024 msg=invalid\\sserverID\n\r");
  useServer();
  const std::string upload = "ftinitupload clientftfid=1 cid=" + kCid + " cpw= ";
  const struct {
    std::string command;
    std::string reply;
  } cases[] = {
      {upload + "name=\\/t.bin size=10 overwrite=1 resume=1",
       "clientftfid=1 status=2056 msg=overwrite\\sexcludes\\sresume size=0\n\rerror id=0 msg=ok\n\r"},
      {upload + "name=\\/..\\/x size=10 overwrite=1 resume=0",
       "clientftfid=1 status=2054 msg=invalid\\sfile\\spath size=0\n\rerror id=0 msg=ok\n\r"},
      {upload + "name=\\/t.bin size=10 overwrite=1", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {upload + "name=\\/t.bin size=abc overwrite=1 resume=0", "error id=1540 msg=convert\\serror\n\r"},
      {"ftinitdownload clientftfid=2 name=\\/none.bin cid=" + kCid + " cpw= seekpos=0",
       "clientftfid=2 status=2051 msg=file\\snot\\sfound size=0\n\rerror id=0 msg=ok\n\r"},
      {"ftdeletefile cid=" + kCid + " cpw= name=\\/", "error id=2054 msg=invalid\\sfile\\spath\n\r"},
      {"ftrenamefile cid=" + kCid + " cpw= tcid=" + kCid + " oldname=\\/a newname=\\/b",
       "error id=1542 msg=missing\\srequired\\sparameter\n\r"},
      {"ftgetchannelfilehttptoken cid=" + kCid + " cpw=", "error id=2 msg=not\\simplemented\n\r"},
      {"ftcreatedir cid=" + kCid + " cpw= dirname=\\/dir", "error id=0 msg=ok\n\r"},
      {"ftrenamefile cid=" + kCid + " cpw= oldname=\\/missing newname=\\/dir",
       "error id=2050 msg=file\\salready\\sexists\n\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(m_query->command(c.command), c.reply) << c.command;

  // A download beyond the end of a file.
  const std::string bytes = randomBytes(100000);
  std::ofstream(channelFile("t.bin"), std::ios::binary) << bytes;
  EXPECT_EQ(m_query->command("ftinitdownload clientftfid=3 name=\\/t.bin cid=" + kCid + " cpw= seekpos=100001"),
            "clientftfid=3 status=2057 msg=invalid\\sfile\\ssize size=0\n\rerror id=0 msg=ok\n\r");

  // Ten pending uploads per client; the eleventh is refused.
  for (int n = 1; n <= 10; ++n) {
    const std::string reply =
        m_query->command("ftinitupload clientftfid=" + std::to_string(10 + n) + " name=\\/p" + std::to_string(n) +
                         " cid=" + kCid + " cpw= size=10 overwrite=1 resume=0");
    ASSERT_NE(reply.find("error id=0 msg=ok"), std::string::npos) << reply;
  }
  EXPECT_EQ(m_query->command(upload + "name=\\/p11 size=10 overwrite=1 resume=0"),
            "clientftfid=1 status=2071 msg=file\\stransfer\\slimit\\sreached size=0\n\rerror id=0 msg=ok\n\r");
}

// A command that would unlink or move the file of an upload half sent is
// refused and leaves everything in place (the upload then completes into its
// file); deleting the channel ends the upload; a channel's whole folder ("/")
// is never moved.
TEST_F(Kl3ServerFileCommands, FilesOfARunningUploadStayWhereTheyAre) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const std::string inUse = "error id=2058 msg=file\\salready\\sin\\suse\n\r";
  const std::string invalidPath = "error id=2054 msg=invalid\\sfile\\spath\n\r";
  const struct {
    std::string what;
    std::string command;  // "<cid>" stands for the upload's channel
    std::string reply;
    bool endsTheUpload;
  } cases[] = {
      {"delete the file", "ftdeletefile cid=<cid> cpw= name=\\/other.bin|name=\\/d\\/u.bin", inUse, false},
      {"rename another file onto it", "ftrenamefile cid=<cid> cpw= oldname=\\/other.bin newname=\\/d\\/u.bin", inUse,
       false},
      {"rename it away", "ftrenamefile cid=<cid> cpw= oldname=\\/d\\/u.bin newname=\\/moved.bin", inUse, false},
      {"delete its directory", "ftdeletefile cid=<cid> cpw= name=\\/d", inUse, false},
      {"rename the folder into another channel",
       "ftrenamefile cid=<cid> cpw= tcid=" + kCid + " tcpw= oldname=\\/ newname=\\/moved", invalidPath, false},
      {"rename onto the folder of another channel",
       "ftrenamefile cid=<cid> cpw= tcid=" + kCid + " tcpw= oldname=\\/other.bin newname=\\/", invalidPath, false},
      {"delete the channel", "channeldelete cid=<cid> force=1", "error id=0 msg=ok\n\r", true},
  };
  const std::string bytes = randomBytes(100000);
  const std::string half = bytes.substr(0, bytes.size() / 2);
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string created =
        m_query->command("channelcreate channel_name=row" + std::to_string(++row) + " channel_flag_permanent=1");
    const std::string cid = fieldOf(created, "cid");
    ASSERT_FALSE(cid.empty()) << created;
    const std::filesystem::path folder = dir.path() / "files" / "virtualserver_1" / ("channel_" + cid);
    ASSERT_EQ(m_query->command("ftcreatedir cid=" + cid + " cpw= dirname=\\/d"), "error id=0 msg=ok\n\r");
    std::ofstream(folder / "other.bin", std::ios::binary) << "other";
    const std::string started =
        m_query->command("ftinitupload clientftfid=" + std::to_string(row) + " name=\\/d\\/u.bin cid=" + cid +
                         " cpw= size=100000 overwrite=1 resume=0");
    const std::string key = unescapedFieldOf(started, "ftkey");
    ASSERT_EQ(key.size(), 32u) << started;
    PortClient upload(server->fileTransferPort());
    ASSERT_TRUE(upload.send(key + half));
    ASSERT_TRUE(ServerProcess::waitFor([&] { return fileContent(folder / "d" / "u.bin") == half; }));

    EXPECT_EQ(m_query->command(std::regex_replace(c.command, std::regex("<cid>"), cid)), c.reply);

    if (c.endsTheUpload) {
      EXPECT_EQ(m_query->command("ftlist"), "error id=1281 msg=database\\sempty\\sresult\\sset\n\r")
          << "no transfer runs on";
      EXPECT_TRUE(upload.closedWithin(patience(10s))) << "the server ends the upload before all bytes came";
      EXPECT_FALSE(std::filesystem::exists(folder));
      continue;
    }
    EXPECT_EQ(fileContent(folder / "other.bin"), "other");
    EXPECT_FALSE(std::filesystem::exists(folder / "moved.bin"));
    EXPECT_FALSE(std::filesystem::exists(channelFile("moved")));
    ASSERT_TRUE(upload.send(bytes.substr(half.size())));
    upload.closeSending();
    EXPECT_EQ(upload.readToEnd(patience(20s)), std::string());
    EXPECT_TRUE(ServerProcess::waitFor([&] { return fileContent(folder / "d" / "u.bin") == bytes; }))
        << "the upload completes into its file";
  }
  EXPECT_TRUE(std::filesystem::is_directory(channelFile("")));
}

// The server's month counters (which the quotas read) and its totals count
// the bytes each transfer moved: not the file position that a resumed upload
// or a download from a seek position reached, and nothing for a transfer
// refused before it began.
TEST_F(Kl3ServerFileCommands, TrafficCountersCountTheBytesThatMoved) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const std::string counters[] = {"virtualserver_month_bytes_uploaded", "virtualserver_total_bytes_uploaded",
                                  "virtualserver_month_bytes_downloaded", "virtualserver_total_bytes_downloaded"};
  const auto read = [&] {
    const std::string info = m_query->command("serverinfo");
    std::vector<uint64_t> values;
    for (const std::string& field : counters) values.push_back(std::stoull("0" + fieldOf(info, field)));
    return values;
  };

  const std::string bytes = randomBytes(90200);
  const std::string upload = "ftinitupload clientftfid=1 cid=" + kCid + " cpw= ";
  const struct {
    std::string what;
    std::string file;
    size_t onDisk;  // the first bytes the file holds before (0: no file)
    std::string command;
    std::string answer;  // a part of the command's answer
    std::string sent;    // what an upload's client sends
    uint64_t uploaded;
    uint64_t downloaded;
  } cases[] = {
      {"a new upload", "n.bin", 0, upload + "name=\\/n.bin size=20000 overwrite=0 resume=0", " seekpos=0 ",
       bytes.substr(0, 20000), 20000, 0},
      {"a resumed upload: what came after the resume point", "r.bin", 20000,
       upload + "name=\\/r.bin size=90200 overwrite=0 resume=1", " seekpos=20000 ", bytes.substr(20000), 70200, 0},
      {"a download from a seek position: what was sent", "d.bin", 80000,
       "ftinitdownload clientftfid=2 name=\\/d.bin cid=" + kCid + " cpw= seekpos=16000", " size=80000 ", "", 0, 64000},
      {"a resume refused for a size below the partial file: nothing", "p.bin", 10000,
       upload + "name=\\/p.bin size=5000 overwrite=0 resume=1", " status=2057 ", "", 0, 0},
      {"an upload refused for a file already there: nothing", "e.bin", 10000,
       upload + "name=\\/e.bin size=10000 overwrite=0 resume=0", " status=2050 ", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.onDisk != 0) writeFileContent(channelFile(c.file), bytes.substr(0, c.onDisk));
    const std::vector<uint64_t> before = read();
    const std::string answer = m_query->command(c.command);
    ASSERT_NE(answer.find(c.answer), std::string::npos) << answer;
    if (c.uploaded + c.downloaded != 0) {
      const std::string received = transfer(answer, c.sent);
      if (c.downloaded != 0) {
        EXPECT_TRUE(received == bytes.substr(16000, 64000)) << firstDifference(received, bytes.substr(16000, 64000));
      }
      // The counters follow once the transfer's end report is handled.
      ASSERT_TRUE(ServerProcess::waitFor([&] { return read() != before; }));
    }
    // A refusal's status line comes with its report, which is counted by then.
    const std::vector<uint64_t> after = read();
    const uint64_t expected[] = {c.uploaded, c.uploaded, c.downloaded, c.downloaded};
    for (size_t i = 0; i < std::size(counters); ++i) EXPECT_EQ(after[i] - before[i], expected[i]) << counters[i];
  }
}

// A download and an upload of the same file: the download delivers one file
// whole, the one it began on, never the start of one and the end of another.
// An overwrite waits for a running download (2058, as it waits for a running
// upload), since it empties the file the download reads; a resume writes
// only behind what the download reads and goes ahead; a download that
// begins while an overwrite runs follows the new file.
TEST_F(Kl3ServerFileCommands, ADownloadDeliversOneWholeFileWhileTheSameFileIsUploaded) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const std::string oldBytes = randomBytes(600000, 1);
  const std::string newBytes = randomBytes(600000, 2);
  const std::string half = oldBytes.substr(0, 300000);
  // Downloads crawl at the least limit (5760 bytes a second) until it is
  // lifted, so each is still running when its upload comes.
  const std::string limit = "serveredit virtualserver_max_download_total_bandwidth=";
  const std::string unlimited = "18446744073709551615";
  const struct {
    std::string what;
    bool downloadFirst;
    std::string onDisk;
    std::string flags;
    std::string answer;  // a part of the upload's answer
    std::string sent;    // what the upload's client sends
    std::string downloaded;
    std::string fileAfter;
  } cases[] = {
      {"an overwrite waits for a running download", true, oldBytes, "overwrite=1 resume=0", " status=2058 ", "",
       oldBytes, oldBytes},
      {"a resume writes behind what a running download reads", true, half, "overwrite=0 resume=1", " seekpos=300000 ",
       oldBytes.substr(300000), half, oldBytes},
      {"a download that begins during an overwrite follows the new file", false, oldBytes, "overwrite=1 resume=0",
       " seekpos=0 ", newBytes, newBytes, newBytes},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "s" + std::to_string(++row) + ".bin";
    writeFileContent(channelFile(name), c.onDisk);
    ASSERT_EQ(m_query->command(limit + "5760"), kOkLine);
    const uint64_t size = c.onDisk.size() * (c.flags.find("resume=1") != std::string::npos) + c.sent.size();
    const std::string uploadCommand = "ftinitupload clientftfid=1 name=\\/" + name + " cid=" + kCid +
                                      " cpw= size=" + std::to_string(size) + " " + c.flags;
    PortClient download(server->fileTransferPort());
    std::string received;
    const auto beginDownload = [&] {
      const std::string offered =
          m_query->command("ftinitdownload clientftfid=2 name=\\/" + name + " cid=" + kCid + " cpw= seekpos=0");
      ASSERT_TRUE(download.send(unescapedFieldOf(offered, "ftkey"))) << offered;
      received = download.readExactly(100).value_or("");
      ASSERT_EQ(received.size(), 100u) << "the download runs";
    };

    if (c.downloadFirst) {
      ASSERT_NO_FATAL_FAILURE(beginDownload());
    }
    const std::string answer = m_query->command(uploadCommand);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    if (answer.find(" ftkey=") != std::string::npos) {
      PortClient upload(server->fileTransferPort());
      ASSERT_TRUE(upload.send(unescapedFieldOf(answer, "ftkey") + c.sent.substr(0, c.sent.size() / 2)));
      if (!c.downloadFirst) {
        ASSERT_TRUE(ServerProcess::waitFor([&] { return fileContent(channelFile(name)).size() == c.sent.size() / 2; }));
        ASSERT_NO_FATAL_FAILURE(beginDownload());
      }
      ASSERT_TRUE(upload.send(c.sent.substr(c.sent.size() / 2)));
      upload.closeSending();
      EXPECT_EQ(upload.readToEnd(patience(20s)), std::string());
    }
    ASSERT_EQ(m_query->command(limit + unlimited), kOkLine);
    received += download.readToEnd(patience(20s)).value_or("<no end>");
    EXPECT_TRUE(received == c.downloaded) << firstDifference(received, c.downloaded);
    EXPECT_TRUE(ServerProcess::waitFor([&] { return fileContent(channelFile(name)) == c.fileAfter; }));
  }

  // Once the download has ended, the overwrite goes ahead.
  std::string answer;
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    answer = m_query->command("ftinitupload clientftfid=3 name=\\/s1.bin cid=" + kCid +
                              " cpw= size=600000 overwrite=1 resume=0");
    return answer.find(" ftkey=") != std::string::npos;
  })) << answer;
  EXPECT_EQ(transfer(answer, newBytes), std::string());
  EXPECT_TRUE(ServerProcess::waitFor([&] { return fileContent(channelFile("s1.bin")) == newBytes; }));
}

// A download that begins while a new upload of the same file is still being
// opened, which then refuses the upload (the file is there, and neither
// overwrite nor resume was asked): the download offers and delivers the file
// as it is, not the size the refused upload announced.
TEST_F(Kl3ServerFileCommands, ADownloadBesideARefusedUploadDeliversTheFileAsItIs) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const std::string bytes = randomBytes(50000);
  writeFileContent(channelFile("x.bin"), bytes);
  // The server opens files one after another: the download of a pipe that
  // nobody writes holds the opens back until the test opens the pipe's
  // other end, so the upload and the download below are both registered
  // before either file is opened.
  ASSERT_EQ(mkfifo(channelFile("pipe").c_str(), 0600), 0);
  std::vector<std::unique_ptr<QueryLine>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<QueryLine>(server->queryPort()));
    ASSERT_EQ(sessions.back()->command("login serveradmin " + setup.adminPassword), kOkLine);
    ASSERT_EQ(sessions.back()->command("use sid=1"), kOkLine);
  }
  const auto listed = [&](const std::string& name) {
    const std::string list = m_query->command("ftlist");
    size_t count = 0;
    for (size_t at = list.find(" name=" + name + " "); at != std::string::npos;
         at = list.find(" name=" + name + " ", at + 1))
      ++count;
    return count;
  };
  const auto run = [&](QueryLine& session, const std::string& command) {
    return std::async(std::launch::async, [&session, command] { return session.command(command); });
  };
  const std::string where = " cid=" + kCid + " cpw= ";
  auto pipe = run(*sessions[0], "ftinitdownload clientftfid=1 name=\\/pipe" + where + "seekpos=0");
  ASSERT_TRUE(ServerProcess::waitFor([&] { return listed("pipe") == 1; }));
  auto upload =
      run(*sessions[1], "ftinitupload clientftfid=2 name=\\/x.bin" + where + "size=90000 overwrite=0 resume=0");
  ASSERT_TRUE(ServerProcess::waitFor([&] { return listed("x.bin") == 1; }));
  auto download = run(*sessions[2], "ftinitdownload clientftfid=3 name=\\/x.bin" + where + "seekpos=0");
  ASSERT_TRUE(ServerProcess::waitFor([&] { return listed("x.bin") == 2; }));
  close(open(channelFile("pipe").c_str(), O_WRONLY));  // the pipe's open goes through, and the others after it

  EXPECT_NE(upload.get().find(" status=2050 "), std::string::npos);
  const std::string offered = download.get();
  EXPECT_NE(offered.find(" size=50000 "), std::string::npos) << offered;
  const std::string received = transfer(offered);
  EXPECT_TRUE(received == bytes) << firstDifference(received, bytes);
  EXPECT_NE(pipe.get().find(" size=0 "), std::string::npos);
}

// Server ids are given again (a wiped database starts over at 1): before any
// server loads or is made, a start moves the file folders of servers that
// have no rows aside, never deleting them, and says so on standard error.
// A new server never finds an earlier one's files; a server that exists
// keeps its own.
TEST_F(Kl3ServerFileCommands, AStartSetsAsideTheFoldersOfServersThatAreGone) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  useServer();
  const std::string minutes = "minutes of the old community";
  EXPECT_EQ(transfer(m_query->command("ftinitupload clientftfid=1 name=\\/minutes.txt cid=" + kCid +
                                      " cpw= size=" + std::to_string(minutes.size()) + " overwrite=0 resume=0"),
                     minutes),
            std::string());
  ASSERT_TRUE(ServerProcess::waitFor([&] { return fileContent(channelFile("minutes.txt")) == minutes; }));
  const std::filesystem::path files = dir.path() / "files";
  const struct {
    std::string what;
    std::vector<std::string> arguments;
    std::string strayFile;  // made below files/ before the start ("": none)
    bool minutesListed;     // server 1 still lists minutes.txt after the start
    std::string setAside;   // the server folder the start moves aside
    std::string movedFile;  // a file of it, below the folder it was moved to
    std::string movedContent;
  } cases[] = {
      {"the folder of a server that was never made here",
       {},
       "virtualserver_7/channel_3/notes.txt",
       true,
       "7",
       "virtualserver_7/channel_3/notes.txt",
       "notes"},
      {"clear_database=1: server 1 of the wiped database starts without the old one's files",
       {"clear_database=1"},
       "",
       false,
       "1",
       "virtualserver_1/channel_1/minutes.txt",
       minutes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.strayFile.empty()) writeFileContent(files / c.strayFile, "notes");
    m_query.reset();
    ASSERT_NO_FATAL_FAILURE(restartServer(c.arguments));
    m_query = std::make_unique<QueryLine>(server->queryPort());
    ASSERT_NO_FATAL_FAILURE(logIn());
    useServer();

    const std::string list = m_query->command("ftgetfilelist cid=" + kCid + " cpw= path=\\/");
    EXPECT_EQ(list.find(" name=minutes.txt ") != std::string::npos, c.minutesListed) << list;
    // The server names its folders as its file base ("files", below its
    // working folder) gives them.
    EXPECT_NE(server->err().find("VirtualServer(" + c.setAside +
                                 ") has no rows in the database: its file folder files/virtualserver_" + c.setAside +
                                 " was moved aside to files/set_aside_"),
              std::string::npos)
        << server->err();
    size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(files))
      if (entry.path().filename().string().rfind("set_aside_", 0) == 0 &&
          fileContent(entry.path() / c.movedFile) == c.movedContent)
        ++found;
    EXPECT_EQ(found, 1u) << "moved aside whole, once";
    if (!c.strayFile.empty()) {
      EXPECT_FALSE(std::filesystem::exists(files / c.strayFile.substr(0, c.strayFile.find('/'))));
    }
  }
}

// serverdelete takes the server's files only once its rows are gone: a
// delete that the database refuses keeps the server's files.
TEST_F(Kl3ServerFileCommands, AServerDeleteTakesTheFilesOnlyWithTheRows) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  const std::string created = m_query->command("servercreate virtualserver_name=Second");
  const std::string sid = fieldOf(created, "sid");
  ASSERT_FALSE(sid.empty()) << created;
  ASSERT_EQ(m_query->command("use sid=" + sid), kOkLine);
  const std::string cid = fieldOf(m_query->command("channellist"), "cid");
  const std::string text = "kept";
  EXPECT_EQ(transfer(m_query->command("ftinitupload clientftfid=1 name=\\/keep.txt cid=" + cid +
                                      " cpw= size=4 overwrite=0 resume=0"),
                     text),
            std::string());
  const std::filesystem::path folder = dir.path() / "files" / ("virtualserver_" + sid);
  const std::filesystem::path file = folder / ("channel_" + cid) / "keep.txt";
  ASSERT_TRUE(ServerProcess::waitFor([&] { return fileContent(file) == text; }));
  useServer();
  ASSERT_EQ(m_query->command("serverstop sid=" + sid), kOkLine);

  const std::string refused =
      database->refuse("refuse_server_delete", "DELETE", "servers", "OLD.server_id = " + sid, "server_id");
  ASSERT_TRUE(refused.empty()) << refused;
  EXPECT_EQ(m_query->command("serverdelete sid=" + sid), "error id=1280 msg=database\\serror\n\r");
  EXPECT_EQ(fileContent(file), text);

  const std::string allowed = database->allow("refuse_server_delete", "servers");
  ASSERT_TRUE(allowed.empty()) << allowed;
  EXPECT_EQ(m_query->command("serverdelete sid=" + sid), kOkLine);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
