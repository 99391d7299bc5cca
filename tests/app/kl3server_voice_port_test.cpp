// End-to-end: the voice port of the default virtual server as the log tells
// it (on every address, held elsewhere, an address that is none) and its
// file store.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <sstream>

#include "server_process.h"

namespace {

// The name ending of the log file of one virtual server id.
std::string logFileSuffix(uint64_t serverId) { return "_" + std::to_string(serverId) + ".log"; }

// The first log line of the server that holds every one of the parts.
std::string findLogLine(const std::filesystem::path& directory, uint64_t serverId,
                        const std::vector<std::string>& parts) {
  std::string found;
  ServerProcess::waitFor([&] {
    for (const std::string& line : serverLogLines(directory, "", logFileSuffix(serverId))) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

TEST(Kl3ServerVoicePort, AFreshServerListensOnEveryAddressAndMakesItsFileStore) {
  TempDir dir;
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  const std::string text = "listening on 0.0.0.0:" + std::to_string(port) + ", :::" + std::to_string(port);
  {
    ServerProcess server(dir.path(), {"voice_ip=", "default_voice_port=" + std::to_string(port)});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    const std::string line = findLogLine(dir.path(), 1, {"|INFO", "|VirtualServerBase|", text});
    EXPECT_FALSE(line.empty()) << server.err();
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "files/virtualserver_1/internal/icons"));

    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }

  // The port is held elsewhere at the next start: the stored server is not
  // brought up on it and says which addresses it tried.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket holder(io, {boost::asio::ip::udp::v4(), port});
  ServerProcess server(dir.path(), {"voice_ip=", "default_voice_port=" + std::to_string(port)});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  const std::string failed = "bind failed on 0.0.0.0:" + std::to_string(port) + ", :::" + std::to_string(port);
  EXPECT_FALSE(findLogLine(dir.path(), 1, {"|ERROR", "|VirtualServerBase|", failed}).empty()) << server.err();
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

TEST(Kl3ServerVoicePort, AnAddressThatIsNoAddressIsNamedInTheBindError) {
  TempDir dir;
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  ServerProcess server(dir.path(), {"voice_ip=localhost", "default_voice_port=" + std::to_string(port)});
  const std::string prefix = "could not bind localhost port " + std::to_string(port) + " error code";
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    for (uint64_t id : {0u, 1u}) {
      for (const std::string& line : serverLogLines(dir.path(), prefix, logFileSuffix(id)))
        if (line.find("|UDPServers") != std::string::npos) return true;
    }
    return false;
  })) << server.err();
  server.stopWith(SIGTERM);
}

}  // namespace
