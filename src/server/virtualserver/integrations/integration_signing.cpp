// Building and signing the integration texts.

#include "server/virtualserver/integrations/integration_signing.h"

namespace {

// Joins the fields of a signed text into one byte string and signs it with Ed25519. Numbers get a
// fixed width, so 258 in four bytes becomes 00 00 01 02. There are no separators or lengths
// between fields, so a verifier must rebuild exactly the same order and widths.
void appendBigEndian(std::string& text, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) text.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

IntegrationSignText makeIntegrationSignText(const VirtualServerKeyPair& keys, std::string_view text1,
                                            uint32_t integrationType, std::string_view text2, std::string_view text3,
                                            int64_t now) {
  IntegrationSignText result;
  result.time = now;
  result.publicKey = keys.publicKey;
  result.text.append(text1);
  appendBigEndian(result.text, integrationType, 4);
  result.text.append(reinterpret_cast<const char*>(keys.publicKey.data()), keys.publicKey.size());
  result.text.append(text2);
  appendBigEndian(result.text, static_cast<uint64_t>(now), 8);
  result.text.append(text3);
  return result;
}

// Has neither type nor public key, so its bytes differ from those of makeIntegrationSignText even
// for equal texts and time.
std::pair<int64_t, std::string> makeIntegrationResponseSignText(std::string_view text1, std::string_view text2,
                                                                std::string_view text3, int64_t now) {
  std::string text(text1);
  text.append(text2);
  appendBigEndian(text, static_cast<uint64_t>(now), 8);
  text.append(text3);
  return {now, std::move(text)};
}

ed25519::Signature_t signWithVirtualServerKey(const VirtualServerKeyPair& keys, std::string_view text) {
  ed25519::Signature_t signature{};
  // The explicit length matters because the text holds binary numbers, whose zero bytes must be
  // signed too.
  ed25519Sign(signature, reinterpret_cast<const uint8_t*>(text.data()), text.size(), keys.publicKey, keys.privateKey);
  return signature;
}
