/*
 * Turns a client's integration types into a signed, serialized request. The text becomes a list of
 * numbers, the map's integrations are matched against that list, and the matches are serialized
 * for the signer. The signature and its timestamp then go into an outer message beside the entries
 * themselves.
 */
#include "identity/integration_request_data.h"

#include <system_error>

#include "common/text/number_conversions.h"
#include "common/text/string_views.h"
#include "identity/mykorvalink_integration_common.pb.h"
#include "log/log.h"

namespace integration_proto = com::korvalink::mykorvalink::proto::integration;

std::vector<int32_t> parseUserIntegrations(std::string_view text) {
  std::vector<int32_t> types;
  bool failed = false;
  for (const std::string_view piece : strings::split_view(text, ';')) {
    std::error_code ec;
    const int32_t type = strings::to_int32(piece, ec);
    if (ec) {
      // A piece that fails only sets the flag, so "1;x;100" still gives {1, 100}, with a single
      // warning after the loop.
      failed = true;
      continue;
    }
    types.push_back(type);
  }
  if (failed) logMessage("failed to parse user integrations", LOG_WARNING, "Integration", 0);
  return types;
}

std::string buildIntegrationRequestData(const IntegrationMap& integrations, const RequestSigner& signer,
                                        const std::string& identityId, std::string_view userIntegrations,
                                        const std::string& uniqueIdentifier) {
  const std::vector<int32_t> types = parseUserIntegrations(userIntegrations);
  integration_proto::IntegrationInfo info;
  // Entries follow the order of the map, not of the text, because the map is the outer loop.
  for (const auto& [id, integration] : integrations) {
    for (const int32_t type : types) {
      if (type != integration.type) continue;
      integration_proto::IntegrationInfo::Entry* entry = info.add_entry();
      entry->set_integration_id(integration.id);
      entry->set_type(static_cast<integration_proto::IntegrationType>(type));
    }
  }
  if (info.entry_size() == 0 || !signer) return {};
  // Must come before the move below, which takes the entries out of `info`; the signer is given
  // these bytes.
  const std::string serializedInfo = info.SerializeAsString();
  const IntegrationRequestSignature signature = signer(serializedInfo, identityId, uniqueIdentifier);
  integration_proto::UserIntegrationSubscriptionInfoRequestData request;
  *request.mutable_integrations() = std::move(info);
  request.set_signature(signature.signature);
  request.set_timestamp(signature.timestamp);
  request.set_virtualserver_id(uniqueIdentifier);
  return request.SerializeAsString();
}
