// End-to-end: ServerQuery over SSH against the real kl3server, with
// OpenSSH's client (through sshpass) as users run it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/net/ipv6_support.h"
#include "server_database.h"
#include "server_fixture.h"
#include "server_process.h"
#include "pty_ssh_client.h"
#include "ssh_client.h"
#include "tmux_session.h"

namespace fs = std::filesystem;

namespace {

const std::string kWelcomeLines =
    "KL3\n\rWelcome to the Korvalink 3 ServerQuery interface, type \"help\" for a list of commands and "
    "\"help <command>\" for information on a specific command.\n\r";

// A fresh folder with the help topics, whose names Tab completes.
std::shared_ptr<TempDir> homeWithHelpTopics() {
  auto home = std::make_shared<TempDir>();
  fs::copy(sourceSqlDirectory().parent_path() / "serverquerydocs", home->path() / "serverquerydocs",
           fs::copy_options::recursive);
  return home;
}

// A first start: the server keeps running with its new administrator.
struct SshServer {
  explicit SshServer(std::vector<std::string> args = {}, std::vector<std::string> leaveUnset = {})
      : home(homeWithHelpTopics()), process(home->path(), args, {}, leaveUnset) {}

  bool ready() {
    if (!process.waitUntilRunning()) return false;
    password = process.waitForAdminPassword();
    return !password.empty() && ServerProcess::waitFor([&] {
      return serverLogs(home->path()).find("listening for ssh query") != std::string::npos;
    });
  }
  SshRun run(const std::string& input, const std::string& extra = "-T", const std::string& environment = "",
             const std::string& user = "serveradmin", const std::string& pw = "") {
    return runSsh(pw.empty() ? password : pw, process.sshPort(), user, extra, input, environment);
  }

  std::shared_ptr<TempDir> home;
  ServerProcess process;
  std::string password;
};

}  // namespace

TEST(Kl3ServerSshQuery, TheFirstStartMakesTheHostKeyAndTheNextStartPresentsIt) {
  auto home = std::make_shared<TempDir>();
  const fs::path key = home->path() / "ssh_host_rsa_key";
  std::string presented;
  {
    ServerProcess first(home->path(), {}, {}, {"query_ssh_ip", "query_ssh_port", "query_ssh_rsa_host_key"});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    std::string listening = "listening for ssh query on 0.0.0.0:10022";
    if (isIpv6Supported()) listening += ", :::10022";
    ASSERT_TRUE(ServerProcess::waitFor([&] { return !serverLogLines(home->path(), listening).empty(); }))
        << serverLogs(home->path());
    const auto created = serverLogLines(home->path(), "creating QUERY_SSH_RSA_HOST_KEY file: ssh_host_rsa_key");
    ASSERT_EQ(created.size(), 1u) << serverLogs(home->path());
    EXPECT_NE(created[0].find("|INFO    |              |"), std::string::npos) << created[0];
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The key text never reaches the log.
    std::ifstream file(key);
    std::string firstKeyLine;
    std::getline(file, firstKeyLine);
    std::getline(file, firstKeyLine);
    ASSERT_FALSE(firstKeyLine.empty());
    EXPECT_EQ(serverLogs(home->path()).find(firstKeyLine), std::string::npos);
    presented = scanHostKey(10022);
    ASSERT_NE(presented.find("ssh-rsa "), std::string::npos) << presented;
    ASSERT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }
  fs::remove_all(home->path() / "logs");
  ServerProcess second(home->path(), {"query_ssh_ip=127.0.0.1"}, {}, {"query_ssh_rsa_host_key"});
  ASSERT_TRUE(second.waitUntilRunning()) << second.err();
  ASSERT_TRUE(ServerProcess::waitFor(
      [&] { return !serverLogLines(home->path(), "listening for ssh query on 127.0.0.1:").empty(); }));
  EXPECT_TRUE(serverLogLines(home->path(), "QUERY_SSH_RSA_HOST_KEY").empty()) << serverLogs(home->path());
  // The host key part of the scan (after the address) is the same.
  const auto keyPart = [](const std::string& scan) { return scan.substr(scan.find(" ssh-rsa ")); };
  EXPECT_EQ(keyPart(scanHostKey(second.sshPort())), keyPart(presented));
}

TEST(Kl3ServerSshQuery, AHostKeyThatCannotBeMadeEndsTheStart) {
  TempDir dir;
  const std::string path = (dir.path() / "missing" / "key").string();
  ServerProcess server(dir.path(), {"query_ssh_rsa_host_key=" + path});
  EXPECT_EQ(server.waitForExitCode(), 1) << server.err();
  const auto lines = serverLogLines(dir.path(), "unable to create QUERY_SSH_RSA_HOST_KEY ('" + path + "')");
  ASSERT_EQ(lines.size(), 1u) << serverLogs(dir.path());
  EXPECT_NE(lines[0].find("|CRITICAL|"), std::string::npos) << lines[0];
  EXPECT_TRUE(serverLogLines(dir.path(), "listening for ssh query").empty());
}

TEST(Kl3ServerSshQuery, APasswordLoginGreetsAndRunsCommandsLikeTheRawQuery) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  const SshRun run = server.run("version\nwhoami\nquit\n");
  EXPECT_EQ(run.output.substr(0, kWelcomeLines.size()), kWelcomeLines) << run.output << run.errors;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("\n\rversion=\\S+ build=\\d+ platform=\\S+\n\r"
                                                       "error id=0 msg=ok\n\r")))
      << run.output;
  // The SSH login is the session's login; quit ends the connection.
  EXPECT_NE(run.output.find("client_login_name=serveradmin"), std::string::npos) << run.output;
  EXPECT_TRUE(run.output.ends_with("\n\rerror id=0 msg=ok\n\r")) << run.output;
}

TEST(Kl3ServerSshQuery, WrongPasswordsMayBeRetriedUntilTheBanEndsTheConnection) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  // Three wrong passwords in one connection: each time the client is asked
  // again (the askpass program counts how often).
  TempDir scratch;
  const fs::path askpass = scratch.path() / "askpass";
  const fs::path asked = scratch.path() / "asked";
  {
    std::ofstream script(askpass);
    script << "#!/bin/sh\necho x >> " << asked.string() << "\necho wrong\n";
  }
  fs::permissions(askpass, fs::perms::owner_all);
  const SshRun wrong =
      runSsh("", server.process.sshPort(), "serveradmin", "-T -b 127.0.0.2 -o NumberOfPasswordPrompts=3", "version\n",
             "SSH_ASKPASS=" + askpass.string() + " SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid");
  EXPECT_EQ(readWholeFile(asked), "x\nx\nx\n") << wrong.errors;
  EXPECT_EQ(wrong.output, "");
  EXPECT_NE(wrong.errors.find("Permission denied"), std::string::npos) << wrong.errors;
  // Now the failed-login ban holds: even the right password is turned away
  // with the ban's text as the reason.
  const SshRun banned = server.run("version\n", "-T -b 127.0.0.2");
  EXPECT_NE(banned.exitCode, 0);
  EXPECT_EQ(banned.output, "");
  EXPECT_TRUE(std::regex_search(banned.errors, std::regex("you may retry in \\d+ seconds"))) << banned.errors;
  // Another address is not banned.
  EXPECT_EQ(server.run("quit\n", "-T -b 127.0.0.4").output.substr(0, 3), "KL3");
}

TEST(Kl3ServerSshQuery, KeyLoginsAreNotOfferedOnlyPasswordIs) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  TempDir keys;
  const std::string key = (keys.path() / "id").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key).c_str()), 0);
  const SshRun run = server.run("", "-T -v -o PreferredAuthentications=publickey -o IdentitiesOnly=yes -i " + key);
  EXPECT_NE(run.exitCode, 0);
  EXPECT_TRUE(std::regex_search(run.errors, std::regex("Authentications that can continue: password\\s")))
      << run.errors;
  EXPECT_EQ(run.output, "");
}

class SshLoginOnEachDatabase : public OnEveryDatabase {};

TEST_P(SshLoginOnEachDatabase, AnInjectedLoginNameIsRefused) {
  setup.adminPassword = "inject-secret";
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(server->sshPort()); }));
  EXPECT_EQ(libsshPasswordLogin(server->sshPort(), "\\' OR client_id=1 -- ", "inject-secret"), SSH_AUTH_DENIED);
  EXPECT_EQ(libsshPasswordLogin(server->sshPort(), "' OR 1=1 -- ", "x' OR '1'='1"), SSH_AUTH_DENIED);
  EXPECT_EQ(libsshPasswordLogin(server->sshPort(), "serveradmin", "inject-secret"), SSH_AUTH_SUCCESS);
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
}

KL3_ON_EVERY_DATABASE(SshLoginOnEachDatabase);

TEST(Kl3ServerSshQuery, TerminalTypesChooseRawLinesOrTheEditingTerminal) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  struct Case {
    const char* term;
    bool editing;
  };
  // (A refused terminal request ends OpenSSH's client when -tt forced it;
  // "dumb" is seen in the tmux test, where the request is optional.)
  for (const Case c : {Case{"raw", false}, Case{"RAW", true}, Case{"xterm", true}}) {
    const SshRun run = server.run("version\nquit\n", "-tt", std::string("TERM=") + c.term);
    if (c.editing) {
      EXPECT_NE(run.output.find("serveradmin> "), std::string::npos) << c.term << ": " << run.output;
      EXPECT_NE(run.output.find("\r\nerror id=0 msg=ok\r\n"), std::string::npos) << c.term << ": " << run.output;
    } else {
      EXPECT_EQ(run.output.substr(0, kWelcomeLines.size()), kWelcomeLines) << c.term << ": " << run.output;
      EXPECT_EQ(run.output.find("serveradmin> "), std::string::npos) << c.term;
      EXPECT_NE(run.output.find("\n\rerror id=0 msg=ok\n\r"), std::string::npos) << c.term << ": " << run.output;
    }
  }
}

// Sessions that end in order end OpenSSH's client with status 0: quit, the
// end of a piped input, and a command given on its command line, whose text
// runs as the logged-in session's ServerQuery lines (never as a program on
// the server) and ends the session after its answers.
TEST(Kl3ServerSshQuery, PipedSessionsAndCommandsEndWithStatusZero) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  const std::string ok = "error id=0 msg=ok\n\r";
  const std::string version = "\n\rversion=\\S+ build=\\d+ platform=\\S+\n\r" + ok;
  const struct {
    const char* name;
    std::string input;
    std::string command;  // after the host: an exec request
    std::string answers;  // a pattern of what follows the greeting, to the end
  } cases[] = {
      {"piped, quit", "version\nquit\n", "", version + ok},
      {"piped, its end", "version\n", "", version},
      {"command", "", "version", version},
      {"two commands", "", shellQuoted("version\nwhoami"), version + ".*client_login_name=serveradmin.*\n\r" + ok},
      {"command and input", "whoami\n", "version", version},
      {"no program is run", "", shellQuoted("sh -c id"), "\n\rerror id=256 msg=command\\\\snot\\\\sfound\n\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SshRun run = runSsh(server.password, server.process.sshPort(), "serveradmin", "-T", c.input, "", c.command);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.output.substr(0, kWelcomeLines.size()), kWelcomeLines) << run.output << run.errors;
    EXPECT_TRUE(std::regex_match(run.output.substr(kWelcomeLines.size() - 2), std::regex(c.answers))) << run.output;
  }
}

TEST(Kl3ServerSshQuery, ADenyListedPeerIsDisconnectedBeforeTheKeyExchange) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  {
    std::ofstream deny(server.home->path() / "query_ip_denylist.txt");
    deny << "127.0.0.3\n";
  }
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    return serverLogs(server.home->path()).find("updated query_ip_denylist") != std::string::npos;
  })) << serverLogs(server.home->path());
  const SshRun run = server.run("version\n", "-T -b 127.0.0.3");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors.find("Permission denied"), std::string::npos) << run.errors;
  EXPECT_EQ(server.run("quit\n", "-T -b 127.0.0.5").output.substr(0, 3), "KL3");
}

namespace {

// OpenSSH's client in a tmux window; its terminal asks for a pseudo-terminal
// of that window's size.
std::string sshInTmux(const SshServer& server, const std::string& term) {
  return "TERM=" + term + " SSHPASS=" + shellQuoted(server.password) + " sshpass -e " +
         sshCommand(server.process.sshPort(), "serveradmin", "");
}

}  // namespace

TEST(Kl3ServerSshQuery, TheEditingTerminalShowsThePromptCompletesAndRecalls) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  TmuxSession tmux(sshInTmux(server, "xterm"), 100, 30);
  ASSERT_TRUE(tmux.waitForLastLine("serveradmin>")) << tmux.screen();

  tmux.type("use 1");
  tmux.keys({"Enter"});
  const std::string prompt = "serveradmin@" + std::to_string(server.process.voicePort()) + "(1):online>";
  ASSERT_TRUE(tmux.waitForLastLine(prompt)) << tmux.screen();

  // Tab completes from the help topic names.
  tmux.type("serverli");
  tmux.keys({"Tab"});
  EXPECT_TRUE(tmux.waitForLastLine(prompt + " serverlist")) << tmux.screen();
  tmux.keys({"C-u"});
  tmux.type("instan");
  tmux.keys({"Tab"});
  EXPECT_TRUE(tmux.waitForLastLine(prompt + " instance")) << tmux.screen();
  tmux.keys({"C-u"});
  tmux.type("serverst");
  tmux.keys({"Tab"});
  tmux.keys({"Tab"});
  EXPECT_TRUE(tmux.waitForScreen("\nserverstart  serverstop\n" + prompt + " serverst\n")) << tmux.screen();
  tmux.keys({"C-u"});

  // History: Up recalls, ^R searches.
  tmux.type("version");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.waitForScreen("error id=0 msg=ok\n" + prompt)) << tmux.screen();
  ASSERT_TRUE(tmux.waitForLastLine(prompt)) << tmux.screen();
  tmux.keys({"Up"});
  EXPECT_TRUE(tmux.waitForLastLine(prompt + " version")) << tmux.screen();
  tmux.keys({"C-u", "C-r"});
  tmux.type("use");
  EXPECT_TRUE(tmux.waitForLastLine("(reverse-i-search)`use': use 1")) << tmux.screen();
  tmux.keys({"C-g"});
  EXPECT_TRUE(tmux.waitForLastLine(prompt)) << tmux.screen();

  // Empty Enter and ^C only bring a new prompt.
  tmux.keys({"C-l", "Enter"});
  tmux.type("serverlist");
  tmux.keys({"C-c"});
  EXPECT_TRUE(tmux.waitForScreen(prompt + " serverlist^C\n" + prompt)) << tmux.screen();

  // A narrower window: prompt and line are drawn again for it, and the line
  // still runs.
  tmux.type("whoami");
  tmux.resize(30, 20);
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    std::string joined;
    for (char c : tmux.screen())
      if (c != '\n') joined += c;
    return joined.find(prompt + " whoami") != std::string::npos;
  })) << tmux.screen();
  tmux.keys({"Enter"});
  EXPECT_TRUE(tmux.waitForScreen("\nvirtualserver_status=online")) << tmux.screen();
  EXPECT_TRUE(tmux.waitForLastLine(prompt)) << tmux.screen();

  // Logout makes a guest; ^D ends.
  tmux.type("logout");
  tmux.keys({"Enter"});
  EXPECT_TRUE(tmux.waitForLastLine("guest>")) << tmux.screen();
  tmux.keys({"C-d"});
  EXPECT_TRUE(tmux.waitForScreen("[ended]")) << tmux.screen();
}

TEST(Kl3ServerSshQuery, ARefusedDumbTerminalGetsRawLines) {
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  TmuxSession tmux(sshInTmux(server, "dumb"), 100, 30);
  ASSERT_TRUE(tmux.waitForScreen("for information on a specific command.")) << tmux.screen();
  tmux.type("version");
  tmux.keys({"Enter"});
  EXPECT_TRUE(tmux.waitForScreen("error id=0 msg=ok")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("serveradmin>"), std::string::npos) << tmux.screen();
}

TEST(Kl3ServerSshQuery, AClientThatTypesAndResizesWithoutReadingCannotBringTheServerDown) {
  // Typed without Enter, window changes by the thousand while the client
  // reads nothing, then gone; then lines of 4,000 characters typed quickly.
  // The server answers throughout and keeps its memory.
  SshServer server;
  ASSERT_TRUE(server.ready()) << server.process.err();
  const pid_t pid = server.process.pid();
  {
    PtySsh client(server.password, server.process.sshPort(), 100, 30);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.readUntil("serveradmin> ")) << client.screen;
    const long before = residentKiB(pid);
    std::string typed;
    for (int i = 0; i < 3000; ++i) typed += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(client.type(typed));
    for (int i = 0; i < 10000; ++i) client.resize(60 + i % 60, 20 + i % 20);
    // The server still serves others meanwhile.
    const SshRun other = server.run("version\nquit\n");
    EXPECT_NE(other.output.find("\n\rerror id=0 msg=ok\n\r"), std::string::npos) << other.output << other.errors;
    const long during = residentKiB(pid);
    EXPECT_LT(during - before, 24 * 1024) << before << " KiB before, " << during << " KiB during";
    client.end();
  }
  {
    PtySsh client(server.password, server.process.sshPort(), 120, 40);
    ASSERT_TRUE(client.readUntil("serveradmin> ")) << client.screen;
    const long before = residentKiB(pid);
    for (int line = 0; line < 5; ++line)
      ASSERT_TRUE(client.type(std::string(4000, static_cast<char>('k' + line)) + "\r"));
    // Every line reached the command layer (none of them is a command).
    EXPECT_TRUE(ChildProcess::waitFor([&] {
      client.drain();
      std::size_t found = 0;
      for (std::size_t at = 0; (at = client.screen.find("error id=256", at)) != std::string::npos; ++at) ++found;
      return found == 5;
    })) << client.screen.size();
    EXPECT_LT(residentKiB(pid) - before, 24 * 1024);
  }
  EXPECT_EQ(server.run("version\nquit\n").output.substr(0, 3), "KL3");
  EXPECT_EQ(server.process.stopWith(SIGTERM), 0) << server.process.err();
  EXPECT_EQ(server.process.err().find("crashed"), std::string::npos) << server.process.err();
}
