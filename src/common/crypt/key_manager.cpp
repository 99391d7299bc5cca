/*
 * Builds an identity either by generating a fresh key pair or by importing a private key from its
 * base64 text. Both routes select the math descriptor before the first ECC call, leave the key in
 * m_Key and end with the public and private texts stored beside it, so later readers never trigger
 * an export.
 */
#include "common/crypt/key_manager.h"

#include <algorithm>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_math.h"
#include "common/ids/error_codes.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "KeyManager";
constexpr unsigned long kPublicExportMax = 128;
constexpr unsigned long kPrivateExportMax = 192;

// The DER export of `key` as base64, or false when the library refuses it.
bool exportText(ecc_key* key, int type, unsigned long capacity, std::string* text) {
  // Sized for the larger private export and shared by both kinds; capacity is the limit the
  // library is given and must not exceed this size.
  unsigned char der[kPrivateExportMax];
  unsigned long length = capacity;
  if (ecc_export(der, &length, type, key) != CRYPT_OK) return false;
  *text = cryptBase64Encode(der, length);
  // A private export contains the secret number, so the stack copy is wiped once it is encoded.
  zeromem(der, sizeof der);
  return true;
}
}  // namespace

void makeIdentityKey(RandomNumber& random, ecc_key* key) {
  useTomcryptMath();
  if (ecc_make_key(random.state(), RandomNumber::prngIndex(), 32, key) != CRYPT_OK) {
    logMessage("Received Error (6)", LOG_CRITICAL, "PktReader", 0);
  }
}

KeyManager::KeyManager(RandomNumber& random) {
  makeIdentityKey(random, &m_Key);
  exportPublicKey();
  exportPrivateKey();
}

std::unique_ptr<KeyManager> KeyManager::fromPrivateKeyText(std::string_view privateKeyText, unsigned int* error) {
  useTomcryptMath();
  unsigned char der[kPrivateExportMax];
  int decodeError = 0;
  const size_t length = cryptBase64Decode(privateKeyText.data(), privateKeyText.size(), der, sizeof der, &decodeError);
  std::unique_ptr<KeyManager> manager(new KeyManager());
  // The short-circuit keeps text that failed to decode away from ecc_import.
  const bool imported =
      decodeError == 0 && ecc_import(der, static_cast<unsigned long>(length), &manager->m_Key) == CRYPT_OK;
  zeromem(der, sizeof der);
  if (!imported) {
    manager->m_Key = ecc_key{};  // nothing to free
    *error = ERROR_invalid_parameter;
    return nullptr;
  }
  manager->exportPublicKey();
  // Keeps the caller's text as given instead of exporting the key again.
  manager->m_PrivateKeyText.assign(privateKeyText);
  *error = ERROR_ok;
  return manager;
}

KeyManager::~KeyManager() {
  // After a refused import the key is zeroed and pubkey.x is null, which is how ecc_free gets
  // skipped.
  if (m_Key.pubkey.x != nullptr) ecc_free(&m_Key);
  std::fill(m_PrivateKeyText.begin(), m_PrivateKeyText.end(), '\0');
}

void KeyManager::exportPublicKey() {
  if (!exportText(&m_Key, PK_PUBLIC, kPublicExportMax, &m_PublicKeyText)) {
    logMessage("Received Error (4)", LOG_CRITICAL, kChannel, 0);
  }
}

void KeyManager::exportPrivateKey() {
  if (m_Key.type != PK_PRIVATE || !exportText(&m_Key, PK_PRIVATE, kPrivateExportMax, &m_PrivateKeyText)) {
    logMessage("Received Error (5)", LOG_CRITICAL, kChannel, 0);
  }
}
