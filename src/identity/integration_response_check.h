#pragma once
// The check of a signed integration response list that a client presents
// as client_active_integrations_info, before its responses can earn
// server-group memberships.
//
// Threads: any thread; no state is kept between calls. The identity list
// guards itself.

#include <cstdint>
#include <string_view>

#include "common/ids/result_code.h"

class Revoke_List;

// 0 when `list` (the serialized IntegrationResponseList as presented) holds:
// its timestamp at most 31 days behind and less than one day ahead of
// `now100ns` (100-ns units since 1970-01-01 UTC); a signing chain under the
// trust root ending in a user link (type 6) valid at that second, none of
// whose keys is on `identityList`; and a 64-byte signature by that link's
// key over the server's own encoding of `data` (fields this schema does not
// know are dropped), the base64-decoded `identityId` and the timestamp
// (8 bytes, most significant first). Otherwise ERROR_integration_is_invalid, whatever the reason,
// without a log line.
ResultCode verifyIntegrationResponseList(std::string_view list, std::string_view identityId,
                                         const Revoke_List* identityList, int64_t now100ns);
