// The request data a client with an identity id takes to the identity
// service: which integrations a client_integrations text names, what the
// signer is given, and the one warning for text that doesn't read.

#include "identity/integration_request_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "identity/mykorvalink_integration_common.pb.h"
#include "log/log.h"
#include "support/log_recorder.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace {

namespace integration_proto = com::korvalink::mykorvalink::proto::integration;

const std::string kWarning = "failed to parse user integrations";

// Duplicates and order are kept, and both ends of the 32-bit range are read. In "2147483648;+1;
// 1;1 ;2" the first piece overflows, a plus sign or a space spoils the next three, and only 2
// remains, with one warning for the whole text. An empty text names nothing and is no error, while
// an empty piece, as in "1;", is.
TEST(UserIntegrationsText, NumbersAreReadInOrderAndBadPiecesDroppedWithOneWarning) {
  struct Case {
    const char* text;
    std::vector<int32_t> types;
    bool warned;
  };
  const Case cases[] = {
      {"", {}, false},
      {"1;100", {1, 100}, false},
      {"1;1", {1, 1}, false},
      {"007;-5", {7, -5}, false},
      {"-2147483648;2147483647", {-2147483648, 2147483647}, false},
      {"1;x", {1}, true},
      {"1;", {1}, true},
      {";", {}, true},
      {"2147483648;+1; 1;1 ;2", {2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new recorder for each row, so the count holds only the warnings of that row.
    LogRecorder log;
    EXPECT_EQ(parseUserIntegrations(c.text), c.types);
    EXPECT_EQ(log.count(kWarning), c.warned ? 1u : 0u);
    LogRecorder::Line line;
    if (c.warned && log.waitFor(kWarning, &line)) {
      EXPECT_EQ(line.level, LOG_WARNING);
      EXPECT_EQ(line.channel, "Integration");
    }
  }
}

// Three integrations, two of which share type 1, and a signer that records its arguments and
// returns a fixed signature. The tests can thus see both what was signed and whether signing was
// asked for at all.
class IntegrationRequestData : public ::testing::Test {
 protected:
  void SetUp() override {
    add(std::string(16, 'A'), 1);
    add(std::string(16, 'B'), 100);
    add(std::string(16, 'C'), 1);
    signer = [this](const std::string& info, const std::string& id, const std::string& unique) {
      calls.push_back({info, id, unique});
      return IntegrationRequestSignature{1750000000, std::string(64, 's')};
    };
  }
  void add(const std::string& id, int32_t type) {
    IntegrationEntry entry;
    entry.id = id;
    entry.type = type;
    integrations.emplace(id, entry);
  }

  struct Call {
    std::string info, id, unique;
  };
  IntegrationMap integrations;
  RequestSigner signer;
  std::vector<Call> calls;
  // The length is given because the third byte is zero; without it the string would end after two
  // bytes.
  const std::string idBytes = std::string("\x01\x02\x00\x03", 4);
  const std::string unique = "server-unique=";
};

// Each number in the text adds all integrations of its type, and repeats are not merged: "1;1"
// matches A and C twice, giving four entries. Pieces that do not read are dropped, so "1;x" gives
// the same as "1".
TEST_F(IntegrationRequestData, NamedTypesGiveOneEntryPerMatchAndOneSignature) {
  using Entries = std::vector<std::pair<std::string, int32_t>>;
  const std::string a(16, 'A'), b(16, 'B'), c(16, 'C');
  struct Case {
    const char* text;
    Entries entries;  // sorted: the map's order means nothing
  };
  const Case cases[] = {
      {"", {}},
      {"2;-1;101", {}},
      {"x", {}},
      {"100", {{b, 100}}},
      {"1;1", {{a, 1}, {a, 1}, {c, 1}, {c, 1}}},
      {"1;x", {{a, 1}, {c, 1}}},
      {"100;1;7", {{a, 1}, {b, 100}, {c, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Cleared for each row, so that the one call expected below belongs to this row.
    calls.clear();
    const std::string data = buildIntegrationRequestData(integrations, signer, idBytes, k.text, unique);
    // When nothing matches, the data is empty and the signer must not have been called.
    if (k.entries.empty()) {
      EXPECT_EQ(data, "");
      EXPECT_TRUE(calls.empty());
      continue;
    }
    integration_proto::UserIntegrationSubscriptionInfoRequestData request;
    ASSERT_TRUE(request.ParseFromString(data));
    Entries got;
    for (const auto& entry : request.integrations().entry()) got.emplace_back(entry.integration_id(), entry.type());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.entries);

    ASSERT_EQ(calls.size(), 1u);
    // The signer gets the serialized entry list alone, byte for byte as it appears in the request,
    // not the request around it.
    EXPECT_EQ(calls[0].info, request.integrations().SerializeAsString());
    EXPECT_EQ(calls[0].id, idBytes);
    EXPECT_EQ(calls[0].unique, unique);
    EXPECT_EQ(request.signature(), std::string(64, 's'));
    EXPECT_EQ(request.timestamp(), 1750000000u);
    EXPECT_EQ(request.virtualserver_id(), unique);
  }
}

// The text names types that the other test matches, so the empty result here comes from the empty
// map alone.
TEST_F(IntegrationRequestData, AServerWithoutIntegrationsAsksNoSignature) {
  integrations.clear();
  EXPECT_EQ(buildIntegrationRequestData(integrations, signer, idBytes, "1;100", unique), "");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
