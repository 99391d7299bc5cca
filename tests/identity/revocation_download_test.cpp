// Downloading revocation lists: host patterns, cache-control delays, the
// signature and chain checks, and whole downloads from a loopback HTTPS
// service.

#include "identity/revocation_download.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <map>
#include <regex>
#include <mutex>
#include <thread>

#include "common/crypt/tomcrypt_test_registry.h"
#include "crypto/crypto_fixture.h"
#include "support/revocation_service.h"
#include "support/revocation_signer.h"

namespace {

using revocation_test::LinkSpec;
using revocation_test::RevocationService;
using revocation_test::RevocationSigner;

// Seconds; the downloader's clock counts in nanoseconds, so the fixture multiplies.
constexpr int64_t kNow = 1800000000;
// The delay handed in by the caller, expected back whenever a reply fails or names no usable
// max-age.
constexpr int64_t kRetry = 10800;

// Builds a link by hand without signing it, which is enough for the host match. The address goes
// to the start of the link's bytes, and its length has to fit into one byte.
kl3cert::Certificate addressLink(const std::string& address, uint32_t type = 1) {
  kl3cert::Certificate link;
  link.type = type;
  link.textOffset = 0;
  link.textLength = static_cast<uint8_t>(address.size());
  std::copy(address.begin(), address.end(), link.bytes.begin());
  return link;
}

// Three results are told apart: 0 for a match, 111 for an address that does not fit and 110 for a
// link of another type, even when its text equals the host.
TEST(RevocationHost, WildcardsSuffixesCaseAndLinkType) {
  struct Case {
    std::string pattern;
    std::string host;
    int32_t expected;
  };
  // The star must stand for at least one character but may cover several labels, so
  // a.b.example.org fits and .example.org does not. Letters compare with their case, and a port is
  // simply part of the text on both sides.
  const std::vector<Case> cases = {
      {"*.example.org", "a.example.org", 0},
      {"*.example.org", "a.b.example.org", 0},
      {"*.example.org", "example.org", 111},
      {"*.example.org", ".example.org", 111},
      {"*.example.org", "a.example.org.t", 111},
      {"*.example.org", "a.Example.org", 111},
      {"list.example.org", "list.example.org", 0},
      {"list.example.org", "List.example.org", 111},
      {"list.example.org", "list.example.org:443", 111},
      {"list.example.org:8443", "list.example.org:8443", 0},
      {"*.", "a.", 111},
      {"", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hostMatches(addressLink(c.pattern), c.host), c.expected) << c.pattern << " / " << c.host;
  EXPECT_EQ(hostMatches(addressLink("a.example.org", 3), "a.example.org"), 110);
  EXPECT_EQ(hostMatches(addressLink("a.example.org", 6), "a.example.org"), 110);
}

TEST(RevocationHost, TheUrlHostKeepsItsPort) {
  std::string host;
  // The port has to survive, because the host found here is compared with the link's address,
  // which names it too.
  ASSERT_TRUE(revocationUrlHost("https://list.example.org:8443/revocation-certificates", host));
  EXPECT_EQ(host, "list.example.org:8443");
  ASSERT_TRUE(revocationUrlHost("https://list.example.org", host));
  EXPECT_EQ(host, "list.example.org");
  // Schemes such as ftp are refused instead of yielding a host.
  EXPECT_FALSE(revocationUrlHost("ftp://list.example.org/x", host));
}

// Parts are split at commas and trimmed, and the name must be lower case. The first max-age
// decides, so "max-age=10, max-age=20" gives 10. A value with a letter, a sign or a second equals
// sign falls back to the retry interval, while 0 is a valid delay.
TEST(RevocationCacheControl, MaxAgeOfTheFirstMaxAgePart) {
  const std::map<std::string, int64_t> cases = {
      {"no-cache, max-age=600", 600},
      {"  max-age=600  ", 600},
      {"Max-Age=600", kRetry},
      {"max-age=600s", kRetry},
      {"max-age=10, max-age=20", 10},
      {"max-age=", kRetry},
      {"max-age=0", 0},
      {"", kRetry},
      {"public", kRetry},
      {"max-age=1=2", kRetry},
      {"max-age=-5", kRetry},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parseCacheControlMaxAge(value, kRetry), expected) << value;
}

// A reply as the HTTP client delivers it, for the header rules.
class ReplyStandIn : public native_http::Http_Reply {
 public:
  ReplyStandIn(int32_t status, std::map<std::string, std::string> headers, std::string body)
      : m_status(status), m_headers(std::move(headers)), m_body(std::move(body)) {}
  bool succeeded() const override { return true; }
  std::string error_message() const override { return ""; }
  int32_t status() const override { return m_status; }
  std::string status_text() const override { return ""; }
  // Looks names up with their exact case and gives an empty text for a missing header.
  std::string header(const std::string& name) const override {
    const auto it = m_headers.find(name);
    return it == m_headers.end() ? "" : it->second;
  }
  std::string body() const override { return m_body; }
  // The pattern has to cover the whole name, not a part of it. As the map holds each name once, a
  // test for two signature headers needs two different names.
  std::vector<std::pair<std::string, std::string>> headers_matching(const std::string& pattern) const override {
    const std::regex expression(pattern, std::regex::ECMAScript);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [name, value] : m_headers)
      if (std::regex_match(name, expression)) found.emplace_back(name, value);
    return found;
  }

 private:
  int32_t m_status;
  std::map<std::string, std::string> m_headers;
  std::string m_body;
};

// Fills the transport slot for tests that hand replies straight to on_reply or call
// check_signature; nothing is fetched.
class NoTransport : public IRevocation_List_HTTP_Get_Data {
 public:
  bool get(const std::string&, ReplyHandler) override { return false; }
  void cancel() override {}
};

// Checks replies without a network. The downloader gets the signer's root and a settable clock,
// and the default link names the same host and port as the default URL, so a list signed with it
// is good unless a test changes something.
class RevocationCheck : public CryptoFixture {
 protected:
  // The signer's link secret hashes with the registered SHA-512.
  static void SetUpTestSuite() { registerTomcryptForTests(); }
  Get_Revocation_List_HTTP downloader(
      const std::string& url = "https://list.example.org:8443/revocation-certificates") {
    RevocationClock clock;
    // 1,800,000,000 s become 1.8e18 ns, which still fits into 64 signed bits.
    clock.unixNs = [this] { return now * 1000000000; };
    return Get_Revocation_List_HTTP(url, std::make_unique<NoTransport>(), root, clock);
  }
  // (keys or null, delay) of one reply.
  std::pair<std::shared_ptr<const RevokedKeySet>, int64_t> handle(Get_Revocation_List_HTTP& d,
                                                                  const ReplyStandIn& reply) {
    // The delay of -1 marks a callback that never ran, which null keys alone could not tell from a
    // failed reply.
    std::pair<std::shared_ptr<const RevokedKeySet>, int64_t> outcome{nullptr, -1};
    d.on_reply(
        [&](std::shared_ptr<const RevokedKeySet> keys, int64_t delay) {
          outcome = {std::move(keys), delay};
        },
        kRetry, reply);
    return outcome;
  }

  RevocationSigner signer;
  // Initialized from the signer, so the signer must stay declared before it.
  kl3cert::PublicKey root = signer.root();
  int64_t now = kNow;
  // Valid for 100 s to either side of the clock, with the port included in the address.
  LinkSpec link{1, "list.example.org:8443", kNow - 100, kNow + 100};
};

TEST_F(RevocationCheck, AGoodReplyGivesItsWholeKeysAndMaxAge) {
  auto d = downloader();
  const std::string key = RevocationSigner::randomKey();
  // Two entries of the wrong length and one key given twice leave a single key: 31 and 33 bytes
  // are passed over, and the set merges the repeat.
  const auto list = signer.sign(RevocationSigner::body({key, std::string(31, 'a'), std::string(33, 'b'), key}), link);
  const auto [keys, delay] = handle(d, ReplyStandIn(200,
                                                    {{"x-svc-kl3-signature", list.signature},
                                                     {"x-svc-kl3-certificate", list.certificate},
                                                     {"cache-control", "max-age=600"}},
                                                    list.body));
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(delay, 600);

  // No entry has the right length here and the header names carry another middle part. The result
  // must be an empty set, not null, because null means the download failed.
  const auto empty = signer.sign(RevocationSigner::body({std::string(31, 'a')}), link);
  const auto [none, retry] =
      handle(d, ReplyStandIn(200, {{"x-a-kl3-signature", empty.signature}, {"x-a-kl3-certificate", empty.certificate}},
                             empty.body));
  ASSERT_NE(none, nullptr) << "a list without whole keys is still a list";
  EXPECT_TRUE(none->empty());
  // Without a cache-control header the retry interval is used for a good list as well.
  EXPECT_EQ(retry, kRetry);
}

TEST_F(RevocationCheck, EveryBadReplyFailsWithTheRetryInterval) {
  auto d = downloader();
  const auto good = signer.sign(RevocationSigner::body({RevocationSigner::randomKey()}), link);
  std::string flipped = good.body;
  // One changed bit in the middle of the signed body.
  flipped[flipped.size() / 2] ^= 1;
  // Correct base64 of one byte too few, so the length is what gets refused. The temporary string
  // lives until the call has returned.
  const std::string shortSignature = nativeBase64Encode(std::string(63, 's').data(), 63);
  // Rows differ from an acceptable reply in one respect each, so a failing row points at the rule
  // that is no longer kept.
  const struct {
    const char* name;
    ReplyStandIn reply;
  } cases[] = {
      {"status 500",
       ReplyStandIn(500, {{"x-a-kl3-signature", good.signature}, {"x-a-kl3-certificate", good.certificate}},
                    good.body)},
      {"flipped body byte",
       ReplyStandIn(200, {{"x-a-kl3-signature", good.signature}, {"x-a-kl3-certificate", good.certificate}}, flipped)},
      {"two signature headers", ReplyStandIn(200,
                                             {{"x-a-kl3-signature", good.signature},
                                              {"x-b-kl3-signature", good.signature},
                                              {"x-a-kl3-certificate", good.certificate}},
                                             good.body)},
      {"x-kl3-signature matches nothing",
       ReplyStandIn(200, {{"x-kl3-signature", good.signature}, {"x-a-kl3-certificate", good.certificate}}, good.body)},
      {"63-byte signature",
       ReplyStandIn(200, {{"x-a-kl3-signature", shortSignature}, {"x-a-kl3-certificate", good.certificate}},
                    good.body)},
      {"signature not base64",
       ReplyStandIn(200, {{"x-a-kl3-signature", "***"}, {"x-a-kl3-certificate", good.certificate}}, good.body)},
      {"no certificate", ReplyStandIn(200, {{"x-a-kl3-signature", good.signature}}, good.body)},
  };
  for (const auto& c : cases) {
    // Refusals also have to reach the callback, with null keys and the caller's interval, or the
    // next attempt would never be scheduled.
    const auto [keys, delay] = handle(d, c.reply);
    EXPECT_EQ(keys, nullptr) << c.name;
    EXPECT_EQ(delay, kRetry) << c.name;
  }
}

TEST_F(RevocationCheck, TheLastLinkNamesThisHostOnlyAndIsValidNow) {
  const std::string body = RevocationSigner::body({RevocationSigner::randomKey()});
  // Signs the same body under the given link and checks it as a downloader for the given URL
  // would, without going through reply headers.
  auto check = [&](const std::string& url, const LinkSpec& spec) {
    const auto list = signer.sign(body, spec);
    return downloader(url).check_signature(list.signature, list.certificate, list.body);
  };
  const std::string url = "https://list.example.org:8443/x";
  EXPECT_TRUE(check(url, link));
  EXPECT_FALSE(check("https://list.example.org/x", link)) << "the port is part of the host";
  EXPECT_FALSE(check("https://other.example.org:8443/x", link));
  EXPECT_FALSE(check(url, {6, "", kNow - 100, kNow + 100})) << "type-6 last link";
  // The end is exclusive and the start inclusive, as the next line shows.
  EXPECT_FALSE(check(url, {1, "list.example.org:8443", kNow - 100, kNow})) << "not-after = now";
  EXPECT_TRUE(check(url, {1, "list.example.org:8443", kNow, kNow + 1})) << "not-before = now";
  EXPECT_FALSE(check(url, {1, "list.example.org:8443", kNow - 100, kNow - 1})) << "expired link";
  // The wildcard covers a.b but not the bare domain in the line below.
  EXPECT_TRUE(check("https://a.b.example.org/x", {1, "*.example.org", kNow - 100, kNow + 100}));
  EXPECT_FALSE(check("https://example.org/x", {1, "*.example.org", kNow - 100, kNow + 100}));

  // Its link names the right host at the right time, so the root is the one thing that differs.
  RevocationSigner stranger;
  const auto foreign = stranger.sign(body, link);
  EXPECT_FALSE(downloader(url).check_signature(foreign.signature, foreign.certificate, body)) << "another root";
}

// Downloads over the real client from the loopback service at 127.0.0.1 (an
// address host, checked against the certificate's IP entry), which offers
// the parameter's TLS version only.
class RevocationDownload : public CryptoFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() { registerTomcryptForTests(); }
  // The service has to be up before the thread starts, since the thread runs the io_context that
  // the HTTP client works on.
  void SetUp() override {
    CryptoFixture::SetUp();
    ASSERT_TRUE(service.ok());
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Releasing the guard lets run() return once its pending work is done; joining first would
    // wait forever.
    work.reset();
    thread.join();
    CryptoFixture::TearDown();
  }
  std::unique_ptr<Get_Revocation_List_HTTP> make(const std::string& path) {
    // The client trusts the service's own CA file, without which the TLS handshake with the
    // loopback service would fail.
    auto client = std::make_unique<native_http::Http_Client>(io, "", 0, 10, service.caFile());
    return std::make_unique<Get_Revocation_List_HTTP>(
        service.url(path), std::make_unique<Revocation_List_HTTP_Get_Data_Korv_Native_Http>(std::move(client)), root);
  }
  // Waits for the one completion of a download.
  std::pair<std::shared_ptr<const RevokedKeySet>, int64_t> fetch(Get_Revocation_List_HTTP& d) {
    // The completion may arrive on the io thread, so the result and the flag are shared under this
    // mutex.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::pair<std::shared_ptr<const RevokedKeySet>, int64_t> outcome;
    d.download(
        [&](std::shared_ptr<const RevokedKeySet> keys, int64_t delay) {
          std::lock_guard<std::mutex> lock(m);
          outcome = {std::move(keys), delay};
          done = true;
          cv.notify_all();
        },
        kRetry);
    std::unique_lock<std::mutex> lock(m);
    // Testing the flag covers a completion that came before the wait began. After 30 s without
    // one, the keys are null and the delay is 0.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    return outcome;
  }

  // Comes before the root, which is read from its signer, and offers the TLS version the test runs
  // with.
  RevocationService service{GetParam()};
  kl3cert::PublicKey root = service.signer().root();
  boost::asio::io_context io;
  // Keeps run() from returning while no download is pending, both before the first one and between
  // two.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_P(RevocationDownload, ASignedListForThisHostIsTakenAndABadOneIsNot) {
  // One downloader serves all three downloads, so a failure must not stop it from being used
  // again.
  auto d = make("/revocation-certificates");
  service.serveList("/revocation-certificates", {RevocationSigner::randomKey(), RevocationSigner::randomKey()},
                    "max-age=3600");
  auto [keys, delay] = fetch(*d);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(delay, 3600);

  service.serve("/revocation-certificates", 500, {}, "");
  // Assigns into the names bound above, which is why they were not declared const.
  std::tie(keys, delay) = fetch(*d);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(delay, kRetry);

  // This downloader was given no test clock, so the link's window is wide; the missing port is
  // what makes it unfit.
  service.serveList("/revocation-certificates", {RevocationSigner::randomKey()}, "",
                    {1, "127.0.0.1", 1700000000, 2000000000});
  std::tie(keys, delay) = fetch(*d);
  EXPECT_EQ(keys, nullptr) << "a link without the port names another host";
}

TEST_P(RevocationDownload, AUrlTheClientRefusesFailsAtOnce) {
  auto client = std::make_unique<native_http::Http_Client>(io, "", 0, 10, service.caFile());
  Get_Revocation_List_HTTP d("not a url",
                             std::make_unique<Revocation_List_HTTP_Get_Data_Korv_Native_Http>(std::move(client)), root);
  // A plain flag is enough here: the callback has to run inside download(), on this thread, as the
  // check right after the call demands.
  bool called = false;
  d.download(
      [&](std::shared_ptr<const RevokedKeySet> keys, int64_t delay) {
        called = true;
        EXPECT_EQ(keys, nullptr);
        EXPECT_EQ(delay, kRetry);
      },
      kRetry);
  EXPECT_TRUE(called);
}

// Runs the download tests once per TLS version.
INSTANTIATE_TEST_SUITE_P(TlsVersions, RevocationDownload, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so the dot
                           // in "1.2" has to go. Wrapping the parameter in a string compares the
                           // text instead of the pointers.
                           return std::string(info.param) == "1.2" ? "Tls12" : "Tls13";
                         });

}  // namespace
