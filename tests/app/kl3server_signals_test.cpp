// End-to-end: the signals a service manager and logrotate send to the real
// kl3server, and a supervisor that closes its end of the output pipes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "query_answer.h"
#include "support/command_output.h"
#include "voice_server_fixture.h"

namespace fs = std::filesystem;

namespace {

// A self-signed certificate for `name` and its key, written to `certificate`
// and `key` the way a renewal does: beside them, then renamed over them.
bool renewCertificate(const fs::path& certificate, const fs::path& key, const std::string& name) {
  const std::string command = "openssl req -x509 -newkey rsa:2048 -noenc -keyout '" + key.string() + ".new' -out '" +
                              certificate.string() + ".new' -days 2 -subj /CN=" + name + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  fs::rename(key.string() + ".new", key);
  fs::rename(certificate.string() + ".new", certificate);
  return true;
}

// The subject of the certificate a new TLS connection to `port` is shown.
std::string servedSubject(uint16_t port) {
  return commandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
}

// The instance's log file (server id 0) under logs/.
fs::path instanceLog(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir / "logs"))
    if (entry.path().filename().string().ends_with("_0.log")) return entry.path();
  return {};
}

class SignalsTest : public VoiceServerTest {
 protected:
  // Waits until the file holds `text` `count` times or more.
  static bool waitForInFile(const fs::path& file, const std::string& text, size_t count = 1) {
    return ServerProcess::waitFor([&] {
      const std::string all = readWholeFile(file);
      size_t found = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
      return found >= count;
    });
  }

  // The voice client still has its connection: a command it sends now is
  // answered, and the admin's list still shows it.
  void expectStillConnected(protocol_test::ProtocolClient& voice, QuerySession& admin) {
    voice.sendCommand("clientupdate return_code=alive");
    EXPECT_TRUE(voice.waitForCommand("error ", 10000));
    EXPECT_NE(admin.reply("clientlist").find("client_nickname=listener"), std::string::npos);
  }
};

// SIGHUP: the log files are opened again under their names (logrotate's
// `create` + `postrotate`), a renewed certificate is served to new TLS
// connections, a pair that fails to load leaves the old one serving, and
// voice clients stay connected. SIGUSR1 and SIGUSR2 are logged and change
// nothing.
TEST_F(SignalsTest, HupReopensTheLogsAndReloadsTheCertificateUserSignalsAreIgnored) {
  const fs::path certificate = dir.path() / "cert.pem";
  const fs::path key = dir.path() / "key.pem";
  ASSERT_TRUE(renewCertificate(certificate, key, "first"));
  setup.arguments = {"query_protocols=raw,https", "query_https_certificate_file=" + certificate.string(),
                     "query_https_private_key_file=" + key.string()};
  ASSERT_NO_FATAL_FAILURE(startServer());
  const uint16_t httpsPort = server->httpsPort();
  ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(httpsPort); })) << serverLogs(dir.path());
  EXPECT_EQ(servedSubject(httpsPort), "subject=CN = first\n");
  auto voice = joinAs("127.0.0.2", "listener");
  ASSERT_TRUE(voice);
  auto admin = adminSession();

  // logrotate moves the file away and has the server open a new one.
  const fs::path log = instanceLog(dir.path());
  ASSERT_FALSE(log.empty());
  const fs::path rotated = log.string() + ".1";
  fs::rename(log, rotated);
  ASSERT_TRUE(renewCertificate(certificate, key, "second"));
  ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForInFile(log, "|Query         |   |reloaded https query certificate file '" + certificate.string() +
                                     "' and private key file '" + key.string() + "'"))
      << serverLogs(dir.path());
  EXPECT_NE(readWholeFile(log).find("|INFO    |ServerLibPriv |   |log files reopened"), std::string::npos);
  EXPECT_NE(readWholeFile(rotated).find("|INFO    |ServerMain    |   |Received signal 1 (SIGHUP)"), std::string::npos);
  EXPECT_EQ(readWholeFile(rotated).find("log files reopened"), std::string::npos) << "the moved file is let go";
  EXPECT_EQ(readWholeFile(log).find(std::string(130, '=')), std::string::npos) << "no run separator in a new file";
  EXPECT_EQ(servedSubject(httpsPort), "subject=CN = second\n");
  expectStillConnected(*voice, *admin);

  // A renewal that went wrong: the error names the file, the pair before it
  // keeps serving.
  const std::string certificateNamed = "'" + certificate.string() + "' (query_https_certificate_file)";
  const std::string keyNamed = "'" + key.string() + "' (query_https_private_key_file)";
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string error;
  } broken[] = {
      {"a certificate file that is no certificate", [&] { writeFile(certificate.string(), "not a certificate\n"); },
       "failed to load https query certificate file " + certificateNamed},
      {"a key of another certificate",
       [&] {
         ASSERT_TRUE(renewCertificate(dir.path() / "other.pem", dir.path() / "other-key.pem", "other"));
         fs::copy_file(dir.path() / "other.pem", certificate, fs::copy_options::overwrite_existing);
         ASSERT_TRUE(renewCertificate(dir.path() / "unused.pem", key, "unused"));
       },
       "failed to load https query private key file " + keyNamed},
  };
  size_t errors = 0;
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    c.damage();
    ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
    ++errors;
    ASSERT_TRUE(waitForInFile(log, "the certificate and key loaded before stay in use", errors)) << readWholeFile(log);
    EXPECT_EQ(serverLogLines(dir.path(), "|ERROR   |Query         |   |" + c.error + ": ").size(), 1u)
        << readWholeFile(log);
    EXPECT_EQ(servedSubject(httpsPort), "subject=CN = second\n");
  }

  const struct {
    int signal;
    const char* line;
  } ignored[] = {
      {SIGUSR1, "Received signal 10 (SIGUSR1), ignored"},
      {SIGUSR2, "Received signal 12 (SIGUSR2), ignored"},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(kill(server->pid(), c.signal), 0);
    ASSERT_TRUE(waitForInFile(log, c.line)) << readWholeFile(log);
  }
  expectStillConnected(*voice, *admin);
  EXPECT_EQ(servedSubject(httpsPort), "subject=CN = second\n");
  admin.reset();
  ASSERT_NO_FATAL_FAILURE(stopServer());
}

// True once the main thread of `pid` waits for signals (rt_sigtimedwait,
// which sigwait calls): the start, and all it writes, is over.
bool mainThreadWaitsForSignals(pid_t pid) {
  const std::string syscall = readWholeFile("/proc/" + std::to_string(pid) + "/syscall");
  return syscall.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0;
}

// A supervisor that closed its end of the standard output or error pipe
// costs the lines written there, not the server.
TEST(Kl3ServerSignals, AClosedStandardOutputOrErrorDoesNotEndTheServer) {
  const struct {
    const char* what;
    ChildStream output;
    ChildStream error;
  } cases[] = {
      {"standard output", ChildStream::closedPipe, ChildStream::file},
      {"standard error", ChildStream::file, ChildStream::closedPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A fresh database: the first-start notice goes to standard error, the
    // version line, the running line and the server's key to standard output.
    ServerProcess server(dir.path(), {}, {}, {}, "kl3server", {}, c.output, c.error);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(ServerProcess::waitFor([&] { return mainThreadWaitsForSignals(server.pid()); }))
        << serverLogs(dir.path());
    if (c.output == ChildStream::file) {
      EXPECT_NE(server.out().find("\nServer running (pid "), std::string::npos);
    }
    QueryLine query(server.queryPort());
    EXPECT_NE(query.command("version").find("error id=0 msg=ok"), std::string::npos);
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << serverLogs(dir.path());
  }
}

}  // namespace
