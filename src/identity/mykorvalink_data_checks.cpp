/*
 * Checks the certificate chain, badges and avatar set a client presents. The chain check yields a
 * key, which the badge and avatar checks use against signed content they rebuild from the parsed
 * fields, the decoded identity id and a timestamp. Those two checks tell two failures apart: an
 * empty string means nothing was verified, while no value means that an id or uuid could not be
 * decoded.
 */
#include "identity/mykorvalink_data_checks.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/text/custom_string_helpers.h"
#include "crypto/certificate_chain.h"
#include "crypto/certificate_root_key.h"
#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_avatar_common.pb.h"
#include "identity/mykorvalink_user.pb.h"
#include "identity/revoke_list.h"

namespace {

namespace avatar_proto = com::korvalink::mykorvalink::proto;
namespace user_proto = com::korvalink::mykorvalink::proto::user;

constexpr uint32_t kUserCertificateType = 6;
constexpr size_t kSignatureSize = 64;

// Identity ids come from the server's own identity check, but the text is
// still checked before it is decoded.
std::optional<std::string> decodeIdentityId(std::string_view text) {
  if (!isNativeBase64Text(text.data(), text.size())) return std::nullopt;
  const std::vector<uint8_t> bytes = nativeBase64DecodeBytes(text.data(), text.size());
  return std::string(bytes.begin(), bytes.end());
}

void appendBigEndian(std::string& out, uint64_t value) {
  // Writes eight bytes, most significant first: 258 becomes six zero bytes, then 0x01 and 0x02.
  // The signed content depends on this order.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

bool signatureHolds(const std::string& signature, const std::string& content, const kl3cert::PublicKey& key) {
  // The length test has to precede the memcpy, which reads 64 bytes whatever the string holds. The
  // kind test turns away the empty key that checkMyklCertificate returns on failure.
  if (signature.size() != kSignatureSize || key.kind != kl3cert::kKeyKindEd25519) return false;
  ed25519::Signature_t bytes{};
  std::memcpy(bytes.data(), signature.data(), bytes.size());
  return ed25519Verify(bytes, reinterpret_cast<const uint8_t*>(content.data()), content.size(), key.key) == CRYPTO_OK;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> uuidTextToBytes(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string bytes;
  // Holds the first digit of a pair; -1 means none is waiting, since 0 is itself a valid digit.
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the four hyphens 32 digits remain, and each group has an even number of them, so no
    // pair spans a hyphen and none is left open at the end.
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      // For "a7", `high` is 10 and `value` is 7, which gives 10 * 16 + 7 = 167, the byte 0xA7.
      bytes.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

kl3cert::PublicKey checkMyklCertificate(std::string_view certificate, const Revoke_List* revokedCertificates,
                                        int64_t unixNow) {
  const kl3cert::PublicKey none;
  const kl3cert::PublicKey& root = kl3cert::rootPublicKey();
  std::unique_ptr<kl3cert::CertificateChain> chain;
  // The chain is only looked into after parsing succeeded, and a count of 0 is refused here
  // because `count - 1` indexes the last link below.
  if (kl3cert::parseCertificateChain(chain, root, reinterpret_cast<const uint8_t*>(certificate.data()),
                                     static_cast<uint32_t>(certificate.size())) != CRYPTO_OK ||
      chain->count == 0) {
    return none;
  }
  const kl3cert::Certificate& last = chain->certificates[chain->count - 1];
  // The end is exclusive: with notAfter 1000 the link is valid at 999 and no longer at 1000.
  if (last.type != kUserCertificateType || !(last.notBefore <= unixNow && unixNow < last.notAfter)) return none;
  std::vector<kl3cert::PublicKey> keys;
  // One key per link is required, so that the last key returned below belongs to the link whose
  // type and validity were just tested.
  if (kl3cert::deriveCertificateChainKeys(*chain, root, keys) != CRYPTO_OK || keys.size() != chain->count) {
    return none;
  }
  // The whole chain is looked up, so a revoked key higher up also refuses a last link that is not
  // itself revoked.
  if (revokedCertificates != nullptr && !revokedCertificates->getRevoked(keys).empty()) return none;
  return keys.back();
}

std::optional<std::string> verifySignedBadges(std::string_view identityId, std::string_view badges,
                                              const kl3cert::PublicKey& key) {
  user_proto::UserBadgesSignedList list;
  if (!list.ParseFromArray(badges.data(), static_cast<int>(badges.size()))) return std::string();
  const std::optional<std::string> id = decodeIdentityId(identityId);
  if (!id) return std::nullopt;
  std::vector<std::string> kept;
  for (const user_proto::SignedUserBadge& badge : list.badges()) {
    // One signature of the wrong length voids the whole list.
    if (badge.sign().size() != kSignatureSize) return std::string();
    // The uuid is decoded before the signature is tested, so one malformed uuid ends the whole
    // check, even after earlier badges were kept.
    const std::optional<std::string> uuid = uuidTextToBytes(badge.badge().uuid());
    if (!uuid) return std::nullopt;
    // Signed content of a badge: 16 uuid bytes, 8 timestamp bytes, then the id.
    std::string content = *uuid;
    appendBigEndian(content, badge.sign_timestamp());
    content += *id;
    // A signature of the right length that doesn't hold drops only its own badge.
    if (signatureHolds(badge.sign(), content, key)) kept.push_back(badge.badge().uuid());
  }
  return joinStrings(kept, ",");
}

std::optional<std::string> verifyAvatarData(std::string_view identityId, std::string_view avatar,
                                            const kl3cert::PublicKey& key) {
  if (identityId.empty()) return std::string();
  avatar_proto::AvatarData data;
  if (!data.ParseFromArray(avatar.data(), static_cast<int>(avatar.size()))) return std::string();
  const std::optional<std::string> id = decodeIdentityId(identityId);
  if (!id) return std::nullopt;
  // The signature covers the server's own encoding of the entries: fields
  // this schema does not know never enter it.
  avatar_proto::AvatarInfo info = data.info();
  info.DiscardUnknownFields();
  std::string content;
  if (!info.SerializeToString(&content)) content.clear();
  // Here the id comes before the timestamp, the reverse of the badge content; swapping the two
  // would make valid signatures fail.
  content += *id;
  appendBigEndian(content, data.timestamp());
  // One signature covers the whole set, so the entries are accepted or refused together.
  if (!signatureHolds(data.sign(), content, key)) return std::string();
  std::vector<std::string> entries;
  for (const avatar_proto::AvatarInfo::AvatarMap& entry : info.map()) {
    // The state is written as its number: state 2 with the name "a" gives "2,a".
    entries.push_back(std::to_string(static_cast<int32_t>(entry.state())) + "," + entry.name());
  }
  return joinStrings(entries, ";");
}
