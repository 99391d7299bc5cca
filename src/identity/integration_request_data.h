#pragma once
// The request data a virtual server gives a client with an identity id: the
// server's integrations whose types the client named, signed with the
// server's own key, for the client to take to the identity service.
//
// Threads: no state of their own. buildIntegrationRequestData reads the
// integrations, which belong to the virtual server: the caller holds its
// server lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "identity/integration_entry.h"

// The integration types of a client_integrations text ("1;100"): signed
// 32-bit decimals separated by ";", in text order. Pieces that don't read
// (empty, blanks, "+", out of range) are dropped with one WARNING on the
// channel "Integration".
std::vector<int32_t> parseUserIntegrations(std::string_view text);

// A serialized UserIntegrationSubscriptionInfoRequestData naming, for each
// integration and each type in the text that equals its type, the
// integration (a type named twice gives two entries), signed by `signer`
// over the serialized IntegrationInfo, `identityId` (bytes) and
// `uniqueIdentifier`. Empty, without asking the signer, when nothing
// matches.
std::string buildIntegrationRequestData(const IntegrationMap& integrations, const RequestSigner& signer,
                                        const std::string& identityId, std::string_view userIntegrations,
                                        const std::string& uniqueIdentifier);
