/*
 * Checks the raw query transport against a real loopback socket pair, and the uniqueness of
 * transport ids across threads. Reads and writes on the transport are started by the test and
 * finish when it runs the io_context on its own thread, while the peer end uses blocking calls.
 * Buffers and captured locals must therefore live until run() returns.
 */
#include "query/query_raw_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>
#include <thread>

namespace {

using boost::asio::ip::tcp;

// A connected pair on loopback: the server side wrapped in a transport.
class RawTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. connect() can finish before accept() is called
    // because the kernel completes it through the listen backlog, so one thread can do both.
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    transport = std::make_shared<Query_Raw_Transport>(io, acceptor.accept());
  }

  // Declared first so that it is destroyed last, after the sockets that use it.
  boost::asio::io_context io;
  tcp::socket peer{io};
  std::shared_ptr<Query_Raw_Transport> transport;
};

TEST_F(RawTransportTest, StartReportsARawTerminalAtOnce) {
  bool ready = false;
  transport->start(nullptr, [&](boost::system::error_code error, Query_Terminal_Properties p) {
    EXPECT_FALSE(error);
    EXPECT_EQ(p.kind, Query_Terminal_Kind::Raw);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    ready = true;
  });
  // run() was not called, so the handler must have run inside start().
  EXPECT_TRUE(ready);
  EXPECT_EQ(transport->remote_endpoint(), peer.local_endpoint());
  EXPECT_EQ(transport->local_endpoint(), peer.remote_endpoint());
}

TEST_F(RawTransportTest, WritesEveryBufferAndReads) {
  const std::string a = "abc", b = "\n\r";
  std::optional<boost::system::error_code> written;
  transport->write({boost::asio::buffer(a), boost::asio::buffer(b)}, [&](auto e) { written = e; });
  std::optional<boost::system::error_code> emptyWrite;
  transport->write({}, [&](auto e) { emptyWrite = e; });
  io.run();
  // run() leaves the context stopped once it is out of work; without restart() the second run()
  // would return at once and the read would never finish.
  io.restart();
  ASSERT_TRUE(written && emptyWrite);
  EXPECT_FALSE(*written);
  EXPECT_FALSE(*emptyWrite);
  std::string got(5, '\0');
  boost::asio::read(peer, boost::asio::buffer(got));
  EXPECT_EQ(got, "abc\n\r");

  boost::asio::write(peer, boost::asio::buffer(std::string("xy")));
  char buffer[16];
  std::size_t n = 0;
  transport->read_some(buffer, sizeof buffer, [&](boost::system::error_code e, std::size_t bytes) {
    EXPECT_FALSE(e);
    n = bytes;
  });
  io.run();
  EXPECT_EQ(std::string(buffer, n), "xy");
}

TEST_F(RawTransportTest, ShutdownThenCloseEndsAPendingRead) {
  char buffer[16];
  boost::system::error_code readError;
  transport->read_some(buffer, sizeof buffer, [&](boost::system::error_code e, std::size_t) { readError = e; });
  transport->shutdown();
  transport->close();
  transport->close();  // closing a closed socket does nothing
  io.run();
  EXPECT_TRUE(readError);
  char probe;
  boost::system::error_code peerError;
  peer.read_some(boost::asio::buffer(&probe, 1), peerError);
  EXPECT_EQ(peerError, boost::asio::error::eof);
}

TEST(QueryTransportIds, UniqueAcrossThreads) {
  boost::asio::io_context io;
  std::vector<std::future<std::vector<uint64_t>>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&io] {
      std::vector<uint64_t> ids;
      // Each transport dies at the end of its statement, so an id must not come back after
      // destruction either: 4 threads with 200 each make 800 distinct values.
      for (int i = 0; i < 200; ++i) ids.push_back(Query_Raw_Transport(io, tcp::socket(io)).id);
      return ids;
    }));
  }
  std::set<uint64_t> all;
  for (auto& w : workers) {
    for (uint64_t id : w.get()) {
      EXPECT_NE(id, 0u);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 800u);
}

}  // namespace
