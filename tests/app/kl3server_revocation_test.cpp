// The revocation lists of a real kl3server: downloaded from a loopback HTTPS
// service at start, stored on every database back end, failures logged,
// and a stop while a download hangs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "crypto/native_base64.h"
#include "server_database.h"
#include "server_fixture.h"
#include "support/revocation_service.h"

namespace {

using revocation_test::LinkSpec;
using revocation_test::RevocationService;
using revocation_test::RevocationSigner;

// The tests look this text up in the server's log: the first one waits for it, the last one
// requires that it never appears.
constexpr const char* kActivated =
    "myKorvalink identifier revocation list was downloaded successfully - all related features are activated";
// Ends just before the number, so a test can append the count it expects, such as "1" for the
// first failure, or search without one for failures of whatever count.
constexpr const char* kFailed = "failed to download revocation list - count: ";

// SetUp leaves the server stopped. The lists are fetched as the server starts, so each test first
// tells the service what to answer and then calls start().
class ServerRevocation : public OnEveryDatabase {
 protected:
  // Set in the constructor so that it is in place before the base SetUp runs.
  ServerRevocation() { setup.adminPassword = ""; }

  void SetUp() override {
    ASSERT_TRUE(service.ok());
    ASSERT_NO_FATAL_FAILURE(OnEveryDatabase::SetUp());
  }
  void TearDown() override {
    // Null when a test has already stopped the server and reset the pointer, or never got it
    // started.
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  // Gives the server the test signer's root key and the service's CA file. The assertion inside
  // returns only from this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE as well to
  // end the test. It can be called again after server.reset() for a restart.
  void start(const std::string& host) {
    setup.environment = {"KL3_CERTIFICATE_ROOT_KEY=" + service.signer().rootBase64()};
    ASSERT_NO_FATAL_FAILURE(startServer({"revocation_host=" + host, "http_ca_file=" + service.caFile()}));
  }
  std::vector<std::string> logged(const std::string& text) { return serverLogLines(dir.path(), text); }
  // "type key expiration" per stored row, in key order.
  std::vector<std::string> rows() {
    // The fixed order lets a test compare rows by index, and base64 keys hold no spaces, so a row
    // splits cleanly at the separator.
    return database->selectRows(
        "SELECT revocation_type, revocation_key, revocation_expiration FROM revocations ORDER BY revocation_type, "
        "revocation_key",
        ' ');
  }
  static std::string base64(const std::string& key) { return nativeBase64Encode(key.data(), key.size()); }

  RevocationService service;
};

TEST_P(ServerRevocation, BothListsAreFetchedAtStartAndStoredOneRowPerKey) {
  const std::string a = RevocationSigner::randomKey(), b = RevocationSigner::randomKey(),
                    c = RevocationSigner::randomKey();
  service.serveList("/revocation-certificates", {a, b}, "max-age=3600");
  service.serveList("/revocation-mykorvalinkid", {c}, "max-age=3600");
  // Taken before the start and again once the rows are seen, to bracket the unknown download time.
  // With before=1000 and after=1004, an expiration from 4600 to 4605 passes, one second of it
  // slack.
  const int64_t before = std::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(start(service.host()));
  ASSERT_TRUE(ServerProcess::waitFor([&] { return !logged(kActivated).empty(); })) << serverLogs(dir.path());
  ASSERT_TRUE(ServerProcess::waitFor([&] { return rows().size() == 3; }))
      << database->select("SELECT * FROM revocations");
  const int64_t after = std::time(nullptr);

  std::vector<std::pair<int, std::string>> expected = {{0, base64(a)}, {0, base64(b)}, {1, base64(c)}};
  // The keys are random, so a may sort after b; sorting by type, then key, matches the order
  // rows() asks for.
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> stored = rows();
  for (size_t i = 0; i < stored.size(); ++i) {
    std::istringstream row(stored[i]);
    int type = -1;
    std::string key;
    int64_t expiration = 0;
    row >> type >> key >> expiration;
    EXPECT_EQ(type, expected[i].first);
    EXPECT_EQ(key, expected[i].second);
    EXPECT_GE(expiration, before + 3600);
    EXPECT_LE(expiration, after + 3600 + 1);
  }
  EXPECT_TRUE(logged(kFailed).empty());
  EXPECT_EQ(service.requests("/revocation-certificates"), 1u);
  EXPECT_EQ(service.requests("/revocation-mykorvalinkid"), 1u);
}

KL3_ON_EVERY_DATABASE(ServerRevocation);

// A type of its own gives these tests a separate suite, instantiated for SQLite alone, while the
// parent's test runs on every database.
class ServerRevocationSqlite : public ServerRevocation {};

TEST_P(ServerRevocationSqlite, ABadListIsLoggedAndTheStoredRowsStay) {
  const std::string kept = RevocationSigner::randomKey();
  service.serveList("/revocation-certificates", {kept}, "max-age=3600");
  service.serveList("/revocation-mykorvalinkid", {}, "max-age=3600");
  ASSERT_NO_FATAL_FAILURE(start(service.host()));
  ASSERT_TRUE(ServerProcess::waitFor([&] { return rows().size() == 1; }));
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
  server.reset();

  // Stored rows expire in an hour; the restart downloads nothing until then.
  service.serve("/revocation-certificates", 500, {}, "");
  ASSERT_NO_FATAL_FAILURE(start(service.host()));
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
  server.reset();
  // The service counts across restarts, so this one request is the first run's.
  EXPECT_EQ(service.requests("/revocation-certificates"), 1u);

  // Expired rows: a download after one second, which fails and is logged.
  database->select("UPDATE revocations SET revocation_expiration = 1");
  LinkSpec wrongType{6, "", 1700000000, 2000000000};
  service.serveList("/revocation-certificates", {RevocationSigner::randomKey()}, "", wrongType);
  ASSERT_NO_FATAL_FAILURE(start(service.host()));
  ASSERT_TRUE(ServerProcess::waitFor([&] { return !logged(std::string(kFailed) + "1").empty(); }))
      << serverLogs(dir.path());
  const std::vector<std::string> line = logged(std::string(kFailed) + "1");
  EXPECT_NE(line.front().find("ServerLibPriv"), std::string::npos) << line.front();
  // The failed download neither removed nor replaced the old row, although it had expired.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_NE(rows().front().find(base64(kept)), std::string::npos);
}

TEST_P(ServerRevocationSqlite, SigtermWhileADownloadHangsExitsCleanly) {
  service.hang("/revocation-certificates");
  service.hang("/revocation-mykorvalinkid");
  ASSERT_NO_FATAL_FAILURE(start(service.host()));
  // Once the request has arrived the download is under way, so SIGTERM lands in the middle of it
  // rather than before it.
  ASSERT_TRUE(ServerProcess::waitFor([&] { return service.requests("/revocation-mykorvalinkid") == 1; }));
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
  server.reset();
}

TEST_P(ServerRevocationSqlite, WithoutAHostNothingIsRequested) {
  service.serveList("/revocation-certificates", {RevocationSigner::randomKey()}, "max-age=3600");
  // A list is ready to be served, so zero requests below come from the empty host; neither success
  // nor failure is logged.
  ASSERT_NO_FATAL_FAILURE(start(""));
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
  server.reset();
  EXPECT_EQ(service.requests("/revocation-certificates"), 0u);
  EXPECT_TRUE(logged(kFailed).empty());
  EXPECT_TRUE(logged(kActivated).empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, ServerRevocationSqlite, ::testing::Values(DatabaseKind::sqlite), databaseTestName);

}  // namespace
