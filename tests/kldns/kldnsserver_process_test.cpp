// The real kldnsserver from the build folder, started in a temporary folder
// on a free loopback port and asked as a client would.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kldns/update_flag.h"
#include "kldns_client.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

// Runs the built kldnsserver as a child process and checks its answers, output, error text and
// exit codes from outside. A test usually writes the settings into its temporary folder, starts
// the service there, waits for the scan summary and then sends lookups over loopback. The settings
// have to be in place before the start, because a later change is picked up through an --update
// run. That request reaches the service although the update process runs in another folder, so it
// does not depend on the working directory.
const std::string kExampleSettings =
    "game.example.com=1.2.3.4:9987,[2001:db8::1]:9987\n"
    "*.example.com=5.6.7.8:1\n"
    "quiet.example.com=NORESPONSE\n";
// Compared byte for byte, including the missing space after "ipv4+6:". The NORESPONSE entry counts
// as a normal one in both families, which with game.example.com makes 2.
const std::string kExampleSummary =
    "Scanned kldns_settings.ini, number of entries ipv4: 2 normal and 1 wildcards; "
    "ipv4+6:2 normal and 1 wildcards.\n";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // Advances one character past the start of a match, so overlapping matches would count too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class KldnsServerProcess : public ::testing::Test {
 protected:
  static std::string program() { return binDirectory() + "/kldnsserver"; }

  void writeSettings(const std::string& text) { writeFile(dir.file("kldns_settings.ini"), text); }

  // A folder of its own (for its output files) for a further invocation.
  std::filesystem::path folder(const std::string& name) {
    // Succeeds when the folder already exists, so a loop may ask for the same name repeatedly.
    std::filesystem::create_directories(dir.path() / name);
    return dir.path() / name;
  }

  // Starts the service in the test folder and waits for its first summary.
  std::unique_ptr<ChildProcess> startService(const std::vector<std::string>& args) {
    auto service = std::make_unique<ChildProcess>(dir.path(), program(), args);
    EXPECT_TRUE(service->started());
    // EXPECT is used since a fatal ASSERT cannot return from a function with a result; after a
    // failure the test goes on with the returned process.
    EXPECT_TRUE(service->waitForStdout("Scanned ")) << service->err();
    return service;
  }
  std::unique_ptr<ChildProcess> startService() { return startService({std::to_string(port)}); }

  // Runs `kldnsserver --update` to its end; its exit code.
  int runUpdate(const std::string& name = "update") {
    // Exit code and silence are both checked: a successful update prints nothing on either stream.
    ChildProcess update(folder(name), program(), {"--update"});
    const int code = update.waitForExitCode();
    EXPECT_EQ(update.out(), "");
    EXPECT_EQ(update.err(), "");
    return code;
  }

  TempDir dir;
  std::uint16_t port = freeLoopbackPort(SOCK_STREAM);
};

TEST_F(KldnsServerProcess, AnswersTheExampleSettings) {
  writeSettings(kExampleSettings);
  auto service = startService();
  EXPECT_EQ(service->out(), kExampleSummary);

  // The ending "\n\r\r\r\n" asks for both address families; any other ending here, or none, gets
  // IPv4 alone. Names are case-sensitive, so "Game" misses its exact entry and falls to the
  // wildcard. The wildcard spans several labels, as in x.y, but does not cover the bare
  // example.com. A NORESPONSE name is closed without a byte.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"game.example.com\r\n", "1.2.3.4:9987"},
      {"game.example.com\n\r\r\r\n", "1.2.3.4:9987,[2001:db8::1]:9987"},
      {"game.example.com", "1.2.3.4:9987"},
      {"Game.example.com\r\n", "5.6.7.8:1"},
      {"x.y.example.com\r\n", "5.6.7.8:1"},
      {"example.com", "404"},
      {"quiet.example.com", ""},
      {"quiet.example.com\n\r\r\r\n", ""},
  };
  for (const auto& c : cases) {
    const LookupReply reply = askLookup(port, c.request);
    EXPECT_TRUE(reply.closedByService) << c.request;
    EXPECT_EQ(reply.bytes, c.answer) << c.request;
  }
  // The same over IPv6, where the host has it.
  if (hostHasIpv6Loopback()) {
    const LookupReply reply = askLookup(port, "game.example.com\r\n", true);
    EXPECT_TRUE(reply.closedByService);
    EXPECT_EQ(reply.bytes, "1.2.3.4:9987");
  }
}

TEST_F(KldnsServerProcess, OnlyTheFirstSegmentOfASplitRequestCounts) {
  writeSettings(kExampleSettings);
  auto service = startService();
  LookupClient client(port);
  ASSERT_TRUE(client.send("game.example.com"));
  const LookupReply reply = client.readToClose();
  EXPECT_TRUE(reply.closedByService);
  EXPECT_EQ(reply.bytes, "1.2.3.4:9987");  // the IPv4 answer: the "\n\r\r\r\n" never came
  // The result is ignored because the service has already closed. The client sends with
  // MSG_NOSIGNAL, so a broken connection cannot kill the test process.
  client.send("\n\r\r\r\n");
}

TEST_F(KldnsServerProcess, AConnectionThatSendsNothingIsClosed) {
  writeSettings(kExampleSettings);
  auto service = startService();
  LookupClient client(port);
  ASSERT_TRUE(client.connected());
  const auto start = std::chrono::steady_clock::now();
  const LookupReply reply = client.readToClose();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Tells a close by the service from the client's own read time-out, which comes after 10 s.
  EXPECT_TRUE(reply.closedByService);
  EXPECT_EQ(reply.bytes, "");
  // The reaper closes it between two and three seconds after the accept;
  // the margin is for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(6));
  // The service goes on answering.
  EXPECT_EQ(askLookup(port, "game.example.com\r\n").bytes, "1.2.3.4:9987");
}

TEST_F(KldnsServerProcess, BadCommandLinesPrintTheUsage) {
  const std::string usage = "Usage: \"" + program() + " [port]\" or \"" + program() + " --update\"\n";
  // Zero, not a number, above 65535, two ports, and --update with an extra argument.
  const std::vector<std::vector<std::string>> commandLines{{"0"}, {"abc"}, {"70000"}, {"1", "2"}, {"--update", "1"}};
  for (const auto& args : commandLines) {
    ChildProcess process(folder("bad"), program(), args);
    EXPECT_EQ(process.waitForExitCode(), 1) << args[0];
    EXPECT_EQ(process.err(), usage) << args[0];
    EXPECT_EQ(process.out(), "") << args[0];
  }
}

TEST_F(KldnsServerProcess, ANegativePortIsTakenModulo65536) {
  writeSettings(kExampleSettings);
  // For a free port of 40000 the argument is "-25536", and 65536 - 25536 is 40000 again.
  auto service = startService({"-" + std::to_string(65536 - port)});
  EXPECT_EQ(askLookup(port, "game.example.com\r\n").bytes, "1.2.3.4:9987");
}

TEST_F(KldnsServerProcess, SignalsStopTheServiceAndARestartBindsAtOnce) {
  writeSettings(kExampleSettings);
  // Each start binds the port the one before left, whose closed connections
  // sit in TIME_WAIT.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto service = startService();
    // These lookups leave closed connections behind on the port, which the next round's start has
    // to cope with.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(askLookup(port, "game.example.com\r\n").bytes, "1.2.3.4:9987");
    // Exit code 0 shows that the signal was handled and did not kill the process; SIGHUP ends the
    // service like the other two and does not reload it.
    EXPECT_EQ(service->stopWith(signal), 0) << signal;
    EXPECT_EQ(service->out(), kExampleSummary + "Caught signal " + std::to_string(signal) + ". Terminating.\n");
    EXPECT_EQ(service->err(), "") << signal;
  }
}

TEST_F(KldnsServerProcess, ASecondInstanceOnThePortEndsWithOneLineNamingIt) {
  writeSettings(kExampleSettings);
  auto service = startService();
  // Started in its own folder so that its output files do not replace those of the running
  // service.
  ChildProcess second(folder("second"), program(), {std::to_string(port)});
  EXPECT_EQ(second.waitForExitCode(), 1);
  EXPECT_EQ(second.err(), "unable to listen on TCP port " + std::to_string(port) + ": Address already in use\n");
  EXPECT_EQ(askLookup(port, "game.example.com\r\n").bytes, "1.2.3.4:9987");
}

TEST_F(KldnsServerProcess, UpdateMakesTheRunningServiceReload) {
  writeSettings(kExampleSettings);
  auto service = startService();
  // Establishes that the name is unknown first, so the later answer can come from the reload
  // alone.
  EXPECT_EQ(askLookup(port, "new.example.org\r\n").bytes, "404");
  writeFile(dir.file("kldns_settings.ini"), kExampleSettings + "new.example.org=9.8.7.6:5\n");
  EXPECT_EQ(runUpdate(), 0);
  // The end of the update process does not mean the reload is done, so the second summary is
  // polled for.
  EXPECT_TRUE(ChildProcess::waitFor([&] { return occurrences(service->out(), "Scanned ") == 2; }));
  EXPECT_EQ(service->out(), kExampleSummary +
                                "Scanned kldns_settings.ini, number of entries ipv4: 3 normal and 1 wildcards; "
                                "ipv4+6:3 normal and 1 wildcards.\n");
  EXPECT_EQ(askLookup(port, "new.example.org\r\n").bytes, "9.8.7.6:5");
}

TEST_F(KldnsServerProcess, AnUpdateWithoutServiceIsCoveredByTheNextStart) {
  writeSettings(kExampleSettings);
  EXPECT_EQ(runUpdate(), 0);
  // Opened after the update process has ended: the request outlives the process that made it.
  kldns::UpdateFlag flag;
  EXPECT_TRUE(flag.reloadRequested());

  auto service = startService();
  // The starting service clears the waiting request. The single summary checked next shows that
  // the request did not cause a second scan on top of the initial one.
  EXPECT_TRUE(ChildProcess::waitFor([&] { return !flag.reloadRequested(); }));
  EXPECT_EQ(occurrences(service->out(), "Scanned "), 1u);
  // A later request is served once more, and only once.
  EXPECT_EQ(runUpdate("again"), 0);
  EXPECT_TRUE(ChildProcess::waitFor([&] { return occurrences(service->out(), "Scanned ") == 2; }));
  EXPECT_FALSE(flag.reloadRequested());
}

TEST_F(KldnsServerProcess, InvalidAndDuplicateLinesAreReportedOnStart) {
  // Port 70000 is over 65535, so x is dropped and later answers 404. For y the first value stays
  // and the duplicate is reported. Line numbers in the warnings count from 1.
  writeSettings("x=1.2.3.4:70000\ny=1.2.3.4:1\ny=5.6.7.8:2\n");
  auto service = startService();
  EXPECT_EQ(service->out(),
            "Warning, invalid ident=value pair in kldns_settings.ini:1\n"
            "  invalid port\n"
            "  Offending line: x=1.2.3.4:70000\n"
            "Warning, duplicate ident in kldns_settings.ini:3\n"
            "  Offending line: y=5.6.7.8:2\n"
            "Scanned kldns_settings.ini, number of entries ipv4: 1 normal and 0 wildcards; "
            "ipv4+6:1 normal and 0 wildcards.\n");
  EXPECT_EQ(askLookup(port, "x").bytes, "404");
  EXPECT_EQ(askLookup(port, "y").bytes, "1.2.3.4:1");
}

TEST_F(KldnsServerProcess, WithoutSettingsFileEveryNameGets404) {
  // A missing file is no error: the service starts, prints zero counts and no warning.
  auto service = startService();
  EXPECT_EQ(service->out(),
            "Scanned kldns_settings.ini, number of entries ipv4: 0 normal and 0 wildcards; "
            "ipv4+6:0 normal and 0 wildcards.\n");
  EXPECT_EQ(askLookup(port, "game.example.com\r\n").bytes, "404");
  EXPECT_EQ(askLookup(port, "game.example.com\n\r\r\r\n").bytes, "404");
}

TEST_F(KldnsServerProcess, AnOverlongNormalisedValueIsCutAt1025Bytes) {
  std::string raw;
  std::string normalised;
  // The raw list is 100 * 8 + 99 = 899 bytes. Normalising turns "-1" into "65535", which makes 100
  // * 11 + 99 = 1199 bytes, so the limit is passed by the normalised text and not by the raw one.
  // The cut at 1025 falls inside the 86th address, right after "[::1]".
  for (int i = 0; i < 100; ++i) {
    raw += (i ? "," : "") + std::string("[::1]:-1");
    normalised += (i ? "," : "") + std::string("[::1]:65535");
  }
  writeSettings("long.example.com=" + raw + "\n");
  auto service = startService();
  for (int i = 0; i < 3; ++i) {
    const LookupReply reply = askLookup(port, "long.example.com\n\r\r\r\n");
    EXPECT_TRUE(reply.closedByService);
    EXPECT_EQ(reply.bytes, normalised.substr(0, 1025));
  }
  // The entry holds IPv6 addresses alone, so an IPv4 request finds nothing.
  EXPECT_EQ(askLookup(port, "long.example.com\r\n").bytes, "404");
}

TEST_F(KldnsServerProcess, AnOverlongRequestIsReadOnce) {
  writeSettings(kExampleSettings);
  auto service = startService();
  // Only 1024 bytes are read: the key ends in ".exam", which no wildcard matches.
  const std::string request = std::string(1018, 'a') + ".example.com";
  ASSERT_EQ(request.size(), 1030u);
  const LookupReply reply = askLookup(port, request);
  // Closing with unread bytes may reach the client as a reset, which readToClose also counts as a
  // close.
  EXPECT_TRUE(reply.closedByService);
  EXPECT_EQ(reply.bytes, "404");
  // 1012 + 12 is exactly 1024 bytes, so the whole name fits and the wildcard matches.
  EXPECT_EQ(askLookup(port, std::string(1012, 'a') + ".example.com").bytes, "5.6.7.8:1");
}

}  // namespace
