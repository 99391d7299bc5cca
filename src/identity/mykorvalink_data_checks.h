#pragma once
// The checks behind updatemykldata: a client presents the certificate chain
// of its identity, its signed badges and its signed avatar set as the raw
// bytes of their encodings. The chain's last key (a type-6 link, valid now,
// no key of the chain revoked) signs the badges and the avatar set; what
// verifies becomes the text of client_signed_badges and
// client_mykorvalink_avatar.
//
// Threads: any thread; no state is kept between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/generic_key.h"

class Revoke_List;

// The key that signs the user's badges and avatar set, or an empty key
// (kind kKeyKindNone) when the chain does not parse under the trust root,
// is empty, its last link is not of type 6 or not valid at `unixNow`, or any
// of its keys is on `revokedCertificates`.
kl3cert::PublicKey checkMyklCertificate(std::string_view certificate, const Revoke_List* revokedCertificates,
                                        int64_t unixNow);

// The uuid texts of the badges whose signature holds, joined by ",", in
// list order; empty when the list does not parse, holds no verified badge or
// holds a signature that is not 64 bytes long. No value when the check
// cannot finish: the identity id is not base64, or a badge uuid that has to
// be read is not a 36-character UUID.
std::optional<std::string> verifySignedBadges(std::string_view identityId, std::string_view badges,
                                              const kl3cert::PublicKey& key);

// "state,name" per entry of a verified avatar set, joined by ";"; empty when
// the identity id is empty, the set does not parse or its signature does
// not hold. No value when the identity id is not base64.
std::optional<std::string> verifyAvatarData(std::string_view identityId, std::string_view avatar,
                                            const kl3cert::PublicKey& key);

// The 16 bytes of a UUID written as 8-4-4-4-12 hex digits of either case.
std::optional<std::string> uuidTextToBytes(std::string_view text);
