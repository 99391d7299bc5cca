// The server's two key pairs: the P-256 identity (virtualserver_keypair),
// whose public key gives the unique identifier, and the Ed25519 protocol key
// (virtualserver_protocol_verify_keypair).

#include <array>
#include <cstring>
#include <exception>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/variables/virtual_server_properties.h"
#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "log/log.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

constexpr size_t kProtocolKeyBytes = 64;

// Generators for new identity keys, one per calling thread.
RandomNumberSlot& keyRandomSlot() {
  static RandomNumberSlot slot;
  return slot;
}

// The bytes of a base64 text, or nothing when it is not base64 or longer
// than `capacity` bytes.
bool decodeBase64(const std::string& text, size_t capacity, std::vector<uint8_t>& out) {
  try {
    out = nativeBase64DecodeBytes(text.data(), text.size());
  } catch (const std::exception&) {
    return false;
  }
  return out.size() <= capacity;
}

// The public key and private scalar of a stored protocol key pair; false
// when the text is not base64 of exactly the two.
bool decodeProtocolKeyPair(const std::string& text, std::array<uint8_t, 32>& publicKey,
                           std::array<uint8_t, 32>& privateKey) {
  std::vector<uint8_t> bytes;
  if (!decodeBase64(text, kProtocolKeyBytes, bytes) || bytes.size() != kProtocolKeyBytes) return false;
  std::memcpy(publicKey.data(), bytes.data(), 32);
  std::memcpy(privateKey.data(), bytes.data() + 32, 32);
  return true;
}

}  // namespace

ResultCode VirtualServerBase::checkKeyProperties(const Variables& properties, uint64_t* failed) {
  const std::string identity = properties.getVariableAsString(server_prop::virtualserver_keypair);
  unsigned int keyError = ERROR_ok;
  if (!identity.empty() && !KeyManager::fromPrivateKeyText(identity, &keyError)) {
    if (failed != nullptr) *failed = server_prop::virtualserver_keypair;
    return ERROR_invalid_parameter;
  }
  const std::string protocol = properties.getVariableAsString(server_prop::virtualserver_protocol_verify_keypair);
  std::array<uint8_t, 32> publicKey{}, privateKey{};
  if (!protocol.empty() && !decodeProtocolKeyPair(protocol, publicKey, privateKey)) {
    if (failed != nullptr) *failed = server_prop::virtualserver_protocol_verify_keypair;
    return ERROR_invalid_parameter;
  }
  return ERROR_ok;
}

ResultCode VirtualServerBase::setupServerKeys(const std::string& keyText) {
  ServerLock lock(*this);
  if (!keyText.empty()) setTextVariable(server_prop::virtualserver_keypair, keyText);

  const std::string stored = getVariableAsString(server_prop::virtualserver_keypair);
  if (!stored.empty()) {
    uint32_t error = ERROR_ok;
    std::unique_ptr<KeyManager> keys = KeyManager::fromPrivateKeyText(stored, &error);
    if (!keys) return ERROR_invalid_parameter;
    m_ServerKeys = std::move(keys);
    if ((error = checkUniqueIdentifier()) != ERROR_ok) return error;
  } else {
    m_ServerKeys = std::make_unique<KeyManager>(getThreadRandomNumber(keyRandomSlot()));
    setTextVariable(server_prop::virtualserver_keypair, m_ServerKeys->privateKeyText());
    setTextVariable(server_prop::virtualserver_unique_identifier, sha1Base64(m_ServerKeys->publicKeyText()));
    logMessage("a new server key pair was created", LOG_INFO, "VirtualServerBase", m_ServerId);
  }

  const std::string protocol = getVariableAsString(server_prop::virtualserver_protocol_verify_keypair);
  if (!protocol.empty()) {
    // The pair is the public key followed by the private scalar; any other
    // length can't be split, so the server does not start with it.
    if (!decodeProtocolKeyPair(protocol, m_ProtocolPublicKey, m_ProtocolPrivateKey)) return ERROR_invalid_parameter;
  } else {
    if (ed25519CreateKeyPair(m_ProtocolPublicKey, m_ProtocolPrivateKey) != 0) {
      return ERROR_virtual_server_got_a_critical_error;
    }
    const std::string packed = packKeyPair(m_ProtocolPublicKey, m_ProtocolPrivateKey);
    setTextVariable(server_prop::virtualserver_protocol_verify_keypair,
                    nativeBase64Encode(packed.data(), packed.size()));
  }

  attachPacketHandler();
  return ERROR_ok;
}

void VirtualServerBase::attachPacketHandler() {
  ServerLock lock(*this);
  if (m_OwnedPacketHandler) m_OwnedPacketHandler->setCallbacks(m_ServerKeys.get());
  onPacketHandlerAttached();
}
