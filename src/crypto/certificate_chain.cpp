/*
 * Turns the bytes of a certificate chain into checked records and derives the public key of each
 * link. Parsing reads link after link with a LinkReader, narrows the validity window as it goes,
 * then checks that each parent permits its child's type before makeCertificateChain copies the
 * records into a new object. Parsing proves only form, dates and permissions. The cryptographic
 * binding to a root comes from deriveCertificateChainKeys, a separate call that uses the root
 * passed to it and not the one stored in the chain.
 */
#include "crypto/certificate_chain.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kl3cert {

namespace {

constexpr uint32_t kHighestRestrictedType = 7;
// One mask bit for each restricted type, 0 to 7, gives values below 2^8.
constexpr uint32_t kMaskLimit = 256;
// Offset of the type byte: the derived key covers the link from here on.
constexpr size_t kDerivedBytesOffset = 33;

// Reads one link from [pos, end); the link may not run past pos + 128 bytes.
class LinkReader {
 public:
  LinkReader(const uint8_t* pos, const uint8_t* end) : m_start(pos), m_pos(pos), m_end(end) {}

  // Fields are read strictly in wire order, each with its own bounds check, so a truncated link
  // ends in CRYPTO_READ_BEYOND_EOF. On failure `cert` may be partly filled, which is why the
  // parser works on a local array.
  int32_t read(Certificate& cert) {
    uint8_t kind = 0;
    if (!readByte(kind)) return CRYPTO_READ_BEYOND_EOF;
    if (kind != kKeyKindEd25519) return CRYPTO_INVALID_KEY;
    if (remaining() < cert.key.key.size()) return CRYPTO_READ_BEYOND_EOF;
    cert.key.kind = kKeyKindEd25519;
    std::memcpy(cert.key.key.data(), m_pos, cert.key.key.size());
    m_pos += cert.key.key.size();

    uint8_t type = 0;
    if (!readByte(type)) return CRYPTO_READ_BEYOND_EOF;
    // Types 8 to 31 and those above 32 are refused here, so the switch below sees known types
    // only.
    if (type > kHighestRestrictedType && type != kUnrestrictedLinkType) return CRYPTO_INVALID;
    cert.type = type;

    uint32_t notBefore = 0, notAfter = 0;
    if (!readU32(notBefore) || !readU32(notAfter)) return CRYPTO_READ_BEYOND_EOF;
    // The sum is made in 64 bits, so a u32 offset cannot overflow it. An offset of 86400 gives
    // 1357084800, one day after the epoch. Equal start and end times are accepted.
    cert.notBefore = kCertificateEpoch + notBefore;
    cert.notAfter = kCertificateEpoch + notAfter;
    if (cert.notBefore > cert.notAfter) return CRYPTO_INVALID_DATE;

    int32_t status = CRYPTO_OK;
    switch (type) {
      case 0:
        if (!readU32(cert.childTypeMask)) return CRYPTO_READ_BEYOND_EOF;
        if (cert.childTypeMask >= kMaskLimit) return CRYPTO_INVALID;
        status = readText(cert);
        break;
      case 1:
      case 3:
        status = readText(cert);
        break;
      case 2: {
        uint8_t extra = 0;
        if (!readByte(extra) || !readU32(cert.extraNumber)) return CRYPTO_READ_BEYOND_EOF;
        cert.extraByte = extra;
        status = readText(cert);
        break;
      }
      // Types 4 to 7 and 32 end after the dates, at 42 bytes.
      default:
        break;
    }
    if (status != CRYPTO_OK) return status;

    // The fixed fields take at most 47 bytes and readText stops at 128, so the length fits both
    // the uint8_t and the array. The raw bytes are kept because key derivation needs them exactly
    // as received.
    cert.length = static_cast<uint8_t>(consumed());
    std::memcpy(cert.bytes.data(), m_start, cert.length);
    return CRYPTO_OK;
  }

  size_t consumed() const { return static_cast<size_t>(m_pos - m_start); }

 private:
  size_t remaining() const { return static_cast<size_t>(m_end - m_pos); }

  bool readByte(uint8_t& value) {
    if (remaining() < 1) return false;
    value = *m_pos++;
    return true;
  }

  bool readU32(uint32_t& value) {
    if (remaining() < 4) return false;
    // Big-endian: the bytes 00 00 01 02 give 258.
    value = uint32_t{m_pos[0]} << 24 | uint32_t{m_pos[1]} << 16 | uint32_t{m_pos[2]} << 8 | m_pos[3];
    m_pos += 4;
    return true;
  }

  // A NUL-terminated text that must end within the link's 128 bytes.
  int32_t readText(Certificate& cert) {
    const uint8_t* linkLimit = m_start + kMaxLinkSize;
    const uint8_t* searchEnd = std::min(m_end, linkLimit);
    const uint8_t* nul = std::find(m_pos, searchEnd, uint8_t{0});
    // The two failures differ in cause. With 100 bytes left and no NUL the input is cut short;
    // with 200 left and no NUL inside the link's first 128, the link is too long.
    if (nul == searchEnd) return m_end <= linkLimit ? CRYPTO_READ_BEYOND_EOF : CRYPTO_INVALID;
    cert.textOffset = static_cast<uint8_t>(m_pos - m_start);
    cert.textLength = static_cast<uint8_t>(nul - m_pos);
    m_pos = nul + 1;
    return CRYPTO_OK;
  }

  const uint8_t* m_start;
  const uint8_t* m_pos;
  const uint8_t* m_end;
};

// A link other than the first needs a type-0 parent whose mask allows its
// type, unless it is of the unrestricted type.
bool parentAllows(const Certificate& parent, const Certificate& child) {
  if (child.type == kUnrestrictedLinkType) return true;
  // A mask of 6 has bits 1 and 2 set, so a child of type 1 is allowed and one of type 3 is not.
  // The range test also keeps the shift count small.
  return parent.type == 0 && child.type <= kHighestRestrictedType && ((parent.childTypeMask >> child.type) & 1) != 0;
}

}  // namespace

int32_t parseCertificateChain(std::unique_ptr<CertificateChain>& out, const PublicKey& rootKey, const uint8_t* data,
                              uint32_t length) {
  // The length is tested first because the next line reads data[0]. A version byte alone passes
  // and yields a chain with no links.
  if (length == 0) return CRYPTO_READ_BEYOND_EOF;
  if (data[0] != kChainVersion) return CRYPTO_VERSION;

  std::array<Certificate, kMaxChainLinks> certs{};
  uint32_t count = 0;
  // The window starts as the whole range a link can express. Each link must lie inside its
  // parent's window: under a parent valid from 100 to 200, a child valid from 150 to 250 fails.
  // The current time is not consulted.
  int64_t windowStart = kCertificateEpoch;
  int64_t windowEnd = kCertificateEpoch + int64_t{UINT32_MAX};
  const uint8_t* pos = data + 1;
  const uint8_t* end = data + length;
  while (pos < end) {
    // Tested before indexing, so a ninth link is refused instead of written past the array.
    if (count == kMaxChainLinks) return CRYPTO_INVALID;
    Certificate& cert = certs[count];
    LinkReader reader(pos, end);
    const int32_t status = reader.read(cert);
    if (status != CRYPTO_OK) return status;
    if (cert.notBefore < windowStart || cert.notAfter > windowEnd) return CRYPTO_INVALID_DATE;
    windowStart = cert.notBefore;
    windowEnd = cert.notAfter;
    pos += reader.consumed();
    ++count;
  }

  // Visits child links from the last down to index 1; with 3 links it checks pairs (1,2) and
  // (0,1). The first link has no parent record, and a count of 0 or 1 skips the loop.
  for (uint32_t i = count; i-- > 1;) {
    if (!parentAllows(certs[i - 1], certs[i])) return CRYPTO_INVALID;
  }
  return makeCertificateChain(rootKey, certs.data(), count, out);
}

int32_t makeCertificateChain(const PublicKey& rootKey, const Certificate* records, uint32_t count,
                             std::unique_ptr<CertificateChain>& out) {
  // The count must be checked before the copy, since the destination array is fixed at 8 records.
  // `out` is assigned last, so a failure leaves it alone.
  if (count > kMaxChainLinks) return CRYPTO_INVALID_SIZE;
  std::unique_ptr<CertificateChain> chain(new (std::nothrow) CertificateChain);
  if (!chain) return CRYPTO_OUT_OF_MEMORY;
  chain->rootKey = rootKey;
  chain->count = count;
  std::copy(records, records + count, chain->certificates.begin());
  out = std::move(chain);
  return CRYPTO_OK;
}

// Returns string literals, so the pointer stays valid and must not be freed.
const char* certErrorName(int32_t status) {
  switch (status) {
    case CRYPTO_OK:
      return "OK";
    case CRYPTO_RNG_FAIL:
      return "RNG_FAIL";
    case CRYPTO_SIGNATURE_INVALID:
      return "SIGNATURE_INVALID";
    case CRYPTO_INVALID_KEY:
      return "INVALID_KEY";
    case CRYPTO_UNABLE_TO_CREATE_VALID_KEY:
      return "UNABLE_TO_CREATE_VALID_KEY";
    case CRYPTO_OUT_OF_MEMORY:
      return "OUT_OF_MEMORY";
    case CRYPTO_EXISTS:
      return "EXISTS";
    case CRYPTO_READ_BEYOND_EOF:
      return "READ_BEYOND_EOF";
    case CRYPTO_WRITE_BEYOND_EOF:
      return "WRITE_BEYOND_EOF";
    case CRYPTO_VERSION:
      return "VERSION";
    case CRYPTO_INVALID:
      return "INVALID";
    case CRYPTO_INVALID_DATE:
      return "INVALID_DATE";
    case CRYPTO_UNAUTHORIZED:
      return "UNAUTHORIZED";
    case CRYPTO_INVALID_TYPE:
      return "INVALID_TYPE";
    case CRYPTO_ADDRESS_NOMATCH:
      return "ADDRESS_NOMATCH";
    case CRYPTO_NOT_VALID_YET:
      return "NOT_VALID_YET";
    case CRYPTO_EXPIRED:
      return "EXPIRED";
    case CRYPTO_INDEX_OUT_OF_RANGE:
      return "INDEX_OUT_OF_RANGE";
    case CRYPTO_INVALID_SIZE:
      return "INVALID_SIZE";
    default:
      return "unknown ERROR";
  }
}

int32_t deriveCertificateChainKeys(const CertificateChain& chain, const PublicKey& rootKey,
                                   std::vector<PublicKey>& keys) {
  // Sized once up front, so `parent` can point at an element without a reallocation moving it.
  // Entries not reached after a failure stay default keys.
  keys.assign(chain.count, PublicKey{});
  // An absent root ("no key") must not act as the zero point.
  if (rootKey.kind != kKeyKindEd25519) return CRYPTO_INVALID_KEY;
  const PublicKey* parent = &rootKey;
  for (uint32_t i = 0; i < chain.count; ++i) {
    const Certificate& cert = chain.certificates[i];
    if (cert.key.kind != kKeyKindEd25519) return CRYPTO_INVALID_KEY;
    // Skips the kind byte and the 32 key bytes, as the key is passed separately. A 60-byte link
    // contributes 27 bytes; a record of 33 bytes or fewer contributes none.
    const size_t covered = cert.length > kDerivedBytesOffset ? cert.length - kDerivedBytesOffset : 0;
    Public_Key_t derived{};
    const int32_t status =
        deriveChainKey(derived, cert.key.key, cert.bytes.data() + kDerivedBytesOffset, covered, parent->key);
    if (status != CRYPTO_OK) return status;
    keys[i] = ed25519PublicKey(derived);
    // The derived key, not the one written in the link, becomes the parent of the next step, so a
    // change in one link alters the keys below it.
    parent = &keys[i];
  }
  return CRYPTO_OK;
}

}  // namespace kl3cert
