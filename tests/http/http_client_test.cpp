// The request facade against python3 servers on loopback: the exact request
// text, connection reuse, replies of every kind, failures, cancel and the
// queue.

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <regex>

#include "client_fixture.h"
#include "test_servers.h"

namespace {

using native_http::Http_Client;

}  // namespace

TEST(HttpClientFacade, SendsTheExactRequestAndReusesTheConnection) {
  PythonServer server({"origin"});
  ASSERT_NE(server.port(), 0);
  IoThread io;
  Http_Client client(io.io(), "", 0, 10);
  ReplyLog log;
  // The query belongs to the request line, but the fragment "#f" must not reach the server.
  ASSERT_TRUE(client.request(server.url("/p?q=1#f"), {}, log.callback()));
  // Handed over without waiting for the first reply, so the client may have to queue it; the reuse
  // checks below rely on the two running one after the other.
  ASSERT_TRUE(client.request(server.url("/second"), {{"X-Extra", "a"}, {"X-Extra", "b"}}, log.callback()));
  ASSERT_TRUE(log.wait(2));
  const CapturedReply first = log.at(0);
  ASSERT_TRUE(first.succeeded) << first.error;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.statusText, "OK");
  // The body is the request as the server received it, so this compares every byte sent, including
  // header order and the blank line at the end.
  EXPECT_EQ(first.body,
            "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KorvHttp/1.1\r\nConnection: keep-alive\r\n\r\n");
  const CapturedReply second = log.at(1);
  ASSERT_TRUE(second.succeeded) << second.error;
  // A header named twice sends its first value only.
  EXPECT_NE(second.body.find("\r\nX-Extra: a\r\n\r\n"), std::string::npos) << second.body;
  EXPECT_EQ(second.body.find("X-Extra: b"), std::string::npos);
  // The second request went over the first one's connection.
  EXPECT_EQ(first.header("x-conn"), second.header("x-conn"));
  // The server's count of requests on this connection; a new connection would have started again
  // at "1".
  EXPECT_EQ(second.header("x-req"), "2");
}

TEST(HttpClientFacade, RepliesOfEveryKind) {
  PythonServer server({"origin"});
  IoThread io;
  Http_Client client(io.io(), "", 0, 2);
  ReplyLog log;
  ASSERT_TRUE(client.request(server.url("/status/404"), {}, log.callback()));
  ASSERT_TRUE(client.request(server.url("/dup"), {}, log.callback()));
  ASSERT_TRUE(client.request(server.url("/junk"), {}, log.callback()));
  ASSERT_TRUE(client.request(server.url("/silent"), {}, log.callback()));
  ASSERT_TRUE(client.request(server.url("/noclen"), {}, log.callback()));
  // The client runs its queue in order and each request is answered once, so replies[i] belongs to
  // the i-th request above. Failures are answered too and must not stop the requests behind them.
  ASSERT_TRUE(log.wait(5));
  const std::vector<CapturedReply> replies = log.replies();

  EXPECT_TRUE(replies[0].succeeded);
  EXPECT_EQ(replies[0].status, 404);
  EXPECT_EQ(replies[0].body, "missing");

  // Two headers of one name arrive as a single entry with the values joined, under a lower-case
  // name.
  EXPECT_EQ(replies[1].header("x-a"), "1, 2");
  size_t named = 0;
  // Counts the entries because header() returns the first match and would hide a second one.
  for (const auto& [name, value] : replies[1].headers) named += name == "x-a";
  EXPECT_EQ(named, 1u);

  EXPECT_FALSE(replies[2].succeeded);
  EXPECT_EQ(replies[2].error, "PROTOCOL_ERROR: junk after message");
  EXPECT_EQ(replies[2].status, 0);

  // The server accepts this request but never replies, so only the client's own time limit ends
  // it.
  EXPECT_FALSE(replies[3].succeeded);
  EXPECT_EQ(replies[3].error, "TIMEOUT");

  // A body that runs to the end of the connection.
  EXPECT_TRUE(replies[4].succeeded) << replies[4].error;
  EXPECT_EQ(replies[4].body, "until the end");
}

TEST(HttpClientFacade, BadUrlsAreRefusedAndHeaderPatternsMatchWholeNames) {
  IoThread io;
  Http_Client client(io.io(), "", 0, 2);
  // Stays false to the end: a refused request reports through its return value alone and never
  // calls back.
  bool called = false;
  auto callback = [&](const native_http::Http_Reply&) { called = true; };
  EXPECT_FALSE(client.request("ftp://127.0.0.1/", {}, callback));
  // One above 65535, the highest port number.
  EXPECT_FALSE(client.request("http://127.0.0.1:65536/", {}, callback));
  // The URL is good here, so the refusal comes from the empty callback.
  EXPECT_FALSE(client.request("http://127.0.0.1/", {}, nullptr));

  PythonServer server({"origin"});
  ReplyLog log;
  ASSERT_TRUE(client.request(server.url("/dup"), {}, [&](const native_http::Http_Reply& reply) {
    // The pattern must cover the whole name, case included: "x-." fits "x-a" but no longer name,
    // "X-A" misses the lower-case name, and "x-" is only a part of it.
    EXPECT_EQ(reply.headers_matching("x-.").size(), 1u);
    EXPECT_EQ(reply.headers_matching("X-A").size(), 0u);
    EXPECT_EQ(reply.headers_matching("x-").size(), 0u);
    // The bad pattern throws into the caller; the macro catches it here, so it does not escape on
    // the I/O thread.
    EXPECT_THROW(reply.headers_matching("("), std::regex_error);
    log.callback()(reply);
  }));
  ASSERT_TRUE(log.wait(1));
  // Checked after a complete request, which gives a callback wrongly queued by the refusals time
  // to run.
  EXPECT_FALSE(called);
}

TEST(HttpClientFacade, CancelAnswersTheRunningRequestOnceAndDropsTheWaitingOnes) {
  PythonServer server({"origin"});
  IoThread io;
  Http_Client client(io.io(), "", 0, 30);
  ReplyLog log;
  // Never answered by the server, so it is still running when cancel() comes and "/a" and "/b" are
  // still waiting behind it.
  ASSERT_TRUE(client.request(server.url("/silent"), {}, log.callback()));
  ASSERT_TRUE(client.request(server.url("/a"), {}, log.callback()));
  ASSERT_TRUE(client.request(server.url("/b"), {}, log.callback()));
  client.cancel();
  ASSERT_TRUE(log.wait(1));
  // A later request still runs, and nothing else arrives before it.
  ASSERT_TRUE(client.request(server.url("/after"), {}, log.callback()));
  ASSERT_TRUE(log.wait(2));
  const std::vector<CapturedReply> replies = log.replies();
  // Exactly the canceled "/silent" and "/after"; an answer for "/a" or "/b" would add a reply or
  // take the second place.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0].succeeded);
  EXPECT_EQ(replies[0].error, "CANCELED");
  EXPECT_EQ(replies[0].status, 0);
  EXPECT_TRUE(replies[1].succeeded) << replies[1].error;
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(replies[1].body.rfind("GET /after ", 0), 0u);
}

TEST(HttpClientFacade, QueuedRequestsRunOneAtATimeInOrder) {
  PythonServer server({"origin"});
  IoThread io;
  Http_Client client(io.io(), "", 0, 10);
  std::mutex lock;
  std::vector<std::string> order;
  int running = 0;
  int mostAtOnce = 0;
  ReplyLog log;
  for (const std::string path : {"/1", "/2", "/3"}) {
    // path is captured by value because the loop variable is gone by the time the reply arrives;
    // the rest is captured by reference and outlives the wait.
    ASSERT_TRUE(client.request(server.url(path), {}, [&, path](const native_http::Http_Reply& reply) {
      {
        std::lock_guard<std::mutex> guard(lock);
        mostAtOnce = std::max(mostAtOnce, ++running);
        // The body begins "GET /1 HTTP", so substr(4, 2) is "/1". Each entry pairs the path the
        // callback was made for with the path the server saw, which would expose swapped replies.
        order.push_back(path + " " + reply.body().substr(4, 2));
        --running;
      }
      // Logged last, so once wait(3) returns all three entries are in order and can be read
      // without the lock.
      log.callback()(reply);
    }));
  }
  ASSERT_TRUE(log.wait(3));
  EXPECT_EQ(order, (std::vector<std::string>{"/1 /1", "/2 /2", "/3 /3"}));
  EXPECT_EQ(mostAtOnce, 1);
}
