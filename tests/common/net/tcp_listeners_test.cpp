/*
 * These tests open real listening sockets and check which acceptors result, what is logged and
 * what is returned. An empty address list stands for the default, IPv4 plus IPv6 where the machine
 * has it; a given list is opened in order and stops at the first failure, keeping the acceptors
 * opened before it. The fixture's sink collects the log lines, so a test that calls more than once
 * clears it in between. To see a machine without IPv6, a forked child has its kernel refuse such
 * sockets. The last tests cover turning endpoints into address texts.
 */
#include "common/net/tcp_listeners.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cstddef>
#include <cstdio>

#include "common/recording_log_sink.h"
#include "support/free_port.h"
#include "common/net/ipv6_support.h"
#include "log/log.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Only the outcome of the connect matters; the socket closes on return. The error_code overload
// keeps a refused connection from throwing.
bool canConnect(asio::io_context& context, const char* address, uint16_t port) {
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
  return !ec;
}

class TcpListenersTest : public ::testing::Test {
 protected:
  // The single ERROR line the call is expected to have logged.
  std::string onlyErrorLine() {
    EXPECT_EQ(sink.lines.size(), 1u);
    // EXPECT does not leave the function, so an empty list must return here before lines[0] is
    // read.
    if (sink.lines.empty()) return {};
    EXPECT_EQ(sink.lines[0].level, LOG_ERROR);
    EXPECT_EQ(sink.lines[0].channel, "");
    EXPECT_EQ(sink.lines[0].serverId, 0u);
    return sink.lines[0].text;
  }

  // The context is declared before the acceptors, so it is destroyed after them; an acceptor must
  // not outlive its io_context.
  asio::io_context context;
  RecordingLogSink sink;
  TcpAcceptorList acceptors;
};

TEST_F(TcpListenersTest, DefaultListListensOnIpv4AndV6OnlyIpv6) {
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  ASSERT_EQ(openTcpListeners(context, {}, port, acceptors), 0);
  EXPECT_TRUE(sink.lines.empty());

  // The expected count follows the machine: two acceptors with IPv6, one without. IPv4 is first in
  // either case.
  const bool v6 = isIpv6Supported();
  ASSERT_EQ(acceptors.size(), v6 ? 2u : 1u);
  EXPECT_EQ(acceptors[0]->local_endpoint(), tcp::endpoint(asio::ip::make_address("0.0.0.0"), port));
  EXPECT_TRUE(canConnect(context, "127.0.0.1", port));
  if (!v6) return;

  EXPECT_EQ(acceptors[1]->local_endpoint(), tcp::endpoint(asio::ip::make_address("::"), port));
  asio::ip::v6_only v6Only;
  acceptors[1]->get_option(v6Only);
  EXPECT_TRUE(v6Only.value());
  EXPECT_TRUE(canConnect(context, "::1", port));
}

TEST_F(TcpListenersTest, ExplicitLoopbackAddressesInOrder) {
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (isIpv6Supported()) addresses.push_back("::1");
  ASSERT_EQ(openTcpListeners(context, addresses, port, acceptors), 0);
  ASSERT_EQ(acceptors.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(acceptors[i]->local_endpoint().address(), asio::ip::make_address(addresses[i]));
    EXPECT_TRUE(canConnect(context, addresses[i].c_str(), port));
  }
}

TEST_F(TcpListenersTest, PortOutsideOneTo65535IsRefused) {
  // The port is passed as 32 bits and must be checked before it is narrowed: 4294967295 cut to 16
  // bits would be 65535, a valid port, and 65536 would be 0, which asks the system to pick one.
  for (uint32_t port : {0u, 65536u, 4294967295u}) {
    SCOPED_TRACE(port);
    // onlyErrorLine expects exactly one line, so the line of the previous round has to go.
    sink.lines.clear();
    EXPECT_EQ(openTcpListeners(context, {"127.0.0.1"}, port, acceptors), -1);
    EXPECT_EQ(onlyErrorLine(), "Invalid tcp port " + std::to_string(port));
    EXPECT_TRUE(acceptors.empty());
  }
}

TEST_F(TcpListenersTest, TextThatIsNoAddressIsRefused) {
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  for (const char* text : {"localhost", "", "1.2.3", "0.0.0.0 ", "::g", "01.2.3.4.5"}) {
    SCOPED_TRACE(text);
    sink.lines.clear();
    EXPECT_EQ(openTcpListeners(context, {text}, port, acceptors), -1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The error value
    // and message that follow are left open here.
    EXPECT_EQ(onlyErrorLine().rfind(std::string("invalid address '") + text + "' errorcode ", 0), 0u);
    EXPECT_TRUE(acceptors.empty());
  }
}

TEST_F(TcpListenersTest, LocalhostLineCarriesErrorValueAndMessage) {
  EXPECT_EQ(openTcpListeners(context, {"localhost"}, freeLoopbackPort(SOCK_STREAM), acceptors), -1);
  const boost::system::error_code invalid = asio::error::invalid_argument;
  EXPECT_EQ(onlyErrorLine(),
            "invalid address 'localhost' errorcode " + std::to_string(invalid.value()) + ":" + invalid.message());
}

TEST_F(TcpListenersTest, EarlierAcceptorsStayWhenALaterAddressFails) {
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  EXPECT_EQ(openTcpListeners(context, {"127.0.0.1", "localhost"}, port, acceptors), -1);
  // The call reports failure, yet the caller's list still holds the IPv4 acceptor, and it is still
  // listening.
  ASSERT_EQ(acceptors.size(), 1u);
  EXPECT_TRUE(canConnect(context, "127.0.0.1", port));
}

TEST_F(TcpListenersTest, PortTakenOnIpv6OnlyKeepsTheIpv4Acceptor) {
  if (!isIpv6Supported()) GTEST_SKIP() << "no IPv6 on this machine";
  // Hold [::]:P first (v6-only), so only the IPv6 bind of the call collides.
  tcp::acceptor holder(context);
  holder.open(tcp::v6());
  holder.set_option(asio::ip::v6_only(true));
  // Port 0 lets the system choose a free port, which is read back below. IPv4 on that port stays
  // free because the holder is v6-only.
  holder.bind(tcp::endpoint(tcp::v6(), 0));
  holder.listen();
  const uint16_t port = holder.local_endpoint().port();

  EXPECT_EQ(openTcpListeners(context, {"0.0.0.0", "::"}, port, acceptors), -1);
  const boost::system::error_code inUse = asio::error::address_in_use;
  EXPECT_EQ(onlyErrorLine(),
            "could not bind listening tcp socket on :: : " + std::to_string(port) + " " + inUse.message());
  ASSERT_EQ(acceptors.size(), 1u);
  EXPECT_TRUE(acceptors[0]->local_endpoint().address().is_v4());
}

TEST_F(TcpListenersTest, ScopedIpv6TextIsAccepted) {
  if (!isIpv6Supported()) GTEST_SKIP() << "no IPv6 on this machine";
  // "::1%1" parses as IPv6 with scope id 1; the loopback needs no scope.
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  EXPECT_EQ(openTcpListeners(context, {"::1%1"}, port, acceptors), 0);
  EXPECT_EQ(acceptors.size(), 1u);
}

#if defined(__x86_64__)
#define KL3_TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define KL3_TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef KL3_TEST_AUDIT_ARCH
// Makes this process's kernel refuse IPv6 sockets the way a kernel without
// IPv6 does (EAFNOSUPPORT); everything else passes. For forked children only.
bool refuseIpv6Sockets() {
  // The filter loads the architecture first, since system call numbers differ between
  // architectures. In BPF_JUMP the last two numbers say how many instructions to skip on a match
  // and on a mismatch. For socket(AF_INET6, ...) the first two comparisons each skip an ALLOW, and
  // the third skips nothing and returns EAFNOSUPPORT. For AF_INET the third skips one and reaches
  // the final ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KL3_TEST_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs, an unprivileged process may not install a filter. An installed filter
  // cannot be taken off again, which is why this must run in a child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a child whose kernel refuses IPv6: the default list still listens on
// IPv4 alone, while an explicit "::" fails the call.
void listenWithoutIpv6(uint16_t port) {
  asio::io_context context;
  TcpAcceptorList warmUp;
  // The warm-up runs before the sink exists, so anything it logs is not counted below. Port 0 is
  // out of range, so it opens no listener.
  openTcpListeners(context, {}, 0, warmUp);  // fixes the default list while IPv6 still opens
  if (!refuseIpv6Sockets()) {
    std::fprintf(stderr, "seccomp unavailable\n");
    // _exit ends the child without running the exit handlers and static destructors inherited from
    // the parent. Status 3 means no filter and 2 a failed check, so either fails the expected 0.
    _exit(3);
  }
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    _exit(2);
  };
  // The probe must see the change now: a remembered answer from before the filter would still say
  // yes.
  if (isIpv6Supported()) fail("probe still reports IPv6");

  RecordingLogSink sink;
  TcpAcceptorList acceptors;
  if (openTcpListeners(context, {}, port, acceptors) != 0) fail("default list failed");
  if (acceptors.size() != 1 || !acceptors[0]->local_endpoint().address().is_v4())
    fail("default list did not give the IPv4 acceptor alone");
  if (!sink.lines.empty()) fail("default list logged");

  // A second list keeps the acceptor of the default call out of this check.
  TcpAcceptorList explicitList;
  if (openTcpListeners(context, {"::"}, port, explicitList) != -1) fail("explicit :: succeeded");
  const boost::system::error_code refused = asio::error::address_family_not_supported;
  // The sink was empty until the explicit call, so one line in all means that this call logged it.
  if (sink.lines.size() != 1 || sink.lines[0].text != "could not open listening tcp socket " + refused.message())
    fail("explicit :: did not log the open failure");
  _exit(0);
}

TEST(TcpListenersWithoutIpv6, DefaultDropsIpv6ExplicitListFails) {
  if (!isIpv6Supported()) GTEST_SKIP() << "no IPv6 on this machine to take away";
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  // A first child only tries the filter. Where seccomp is not available the test is skipped, not
  // failed, and the parent itself stays unfiltered.
  if (probe == 0) _exit(refuseIpv6Sockets() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no seccomp filters here";

  asio::io_context context;
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  // The checks run in the child and come back as its exit status; the text it prints names the
  // step that failed.
  EXPECT_EXIT(listenWithoutIpv6(port), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(EndpointsToStrings, DropsPortsAndConsecutiveRepeatsOnly) {
  auto endpoint = [](const char* address, uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
  };
  // Eight endpoints give seven texts. The first two differ only in port and merge; the fourth has
  // the same address but stays, because ::1 stands between them. The long IPv6 form comes out
  // shortened, and the IPv4-mapped address stays IPv6.
  const std::vector<tcp::endpoint> endpoints = {endpoint("127.0.0.1", 1),
                                                endpoint("127.0.0.1", 2),
                                                endpoint("::1", 3),
                                                endpoint("127.0.0.1", 4),
                                                endpoint("2001:db8:0:0:0:0:0:1", 5),
                                                endpoint("::ffff:10.0.0.1", 6),
                                                endpoint("0.0.0.0", 7),
                                                endpoint("::", 8)};
  EXPECT_EQ(endpointsToStrings(endpoints), (std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.1", "2001:db8::1",
                                                                     "::ffff:10.0.0.1", "0.0.0.0", "::"}));
  // No endpoints give an empty list.
  EXPECT_TRUE(endpointsToStrings({}).empty());
}

TEST(EndpointsToStrings, ScopedAddressKeepsNumericScopeId) {
  const asio::ip::address_v6 bare = asio::ip::make_address_v6("fe80::1");
  // The scope id is set as a number, so the test needs no network interface of a given name. Scope
  // 3 appears with two ports and merges into one text, while scope 4 stays apart.
  const asio::ip::address_v6 scoped3(bare.to_bytes(), 3);
  const asio::ip::address_v6 scoped4(bare.to_bytes(), 4);
  // Same bytes, different scopes: two different addresses.
  EXPECT_EQ(endpointsToStrings({tcp::endpoint(scoped3, 1), tcp::endpoint(scoped3, 2), tcp::endpoint(scoped4, 1)}),
            (std::vector<std::string>{"fe80::1%3", "fe80::1%4"}));
}

}  // namespace
