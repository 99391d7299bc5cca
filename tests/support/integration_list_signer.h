#pragma once
// Signs integration response lists the way the identity service does: a
// chain under the test root (the MyklSigner's) ending in a user link, and a
// signature over the encoded response data, the identity id bytes and the
// list's time stamp (8 bytes, most significant first). The options make the
// bad lists a server has to refuse.

#include <cstdint>
#include <string>
#include <vector>

#include "identity/mykorvalink_integration_common.pb.h"
#include "support/mykl_data_signer.h"

namespace identity_test {

namespace integration_proto = com::korvalink::mykorvalink::proto::integration;

struct ResponseSpec {
  std::string integrationId;  // 16 bytes
  int32_t type = 100;
  uint32_t specifierType = 0;
  std::string value;
  uint64_t cacheValidTimestamp = 0;  // seconds since 1970
};

struct ResponseListOptions {
  uint64_t timestamp = 0;                                  // seconds since 1970
  std::vector<LinkSpec> links = std::vector<LinkSpec>(1);  // one user link
  // The data carries a field this schema does not know (number 9); the
  // signature covers the data's bytes as sent, or only its known fields.
  enum class UnknownField { none, signedAsSent, signedWithoutIt };
  UnknownField unknownFieldInData = UnknownField::none;
  // Bytes added to (positive) or cut from (negative) the 64-byte signature.
  int signatureSizeChange = 0;
};

struct SignedResponseList {
  std::string bytes;  // the serialized IntegrationResponseList
  SignedChain chain;
};

inline SignedResponseList signResponseList(const MyklSigner& signer, const std::vector<ResponseSpec>& responses,
                                           const std::string& identityId, const ResponseListOptions& options) {
  integration_proto::IntegrationResponseListData data;
  for (const ResponseSpec& spec : responses) {
    integration_proto::IntegrationResponse* response = data.add_list();
    response->set_integration_id(spec.integrationId);
    response->set_type(static_cast<integration_proto::IntegrationType>(spec.type));
    response->set_cache_valid_timestamp(spec.cacheValidTimestamp);
    if (spec.specifierType != 0 || !spec.value.empty()) {
      response->mutable_response_specifier()->set_specifier_type(
          static_cast<integration_proto::SpecifierType>(spec.specifierType));
      response->mutable_response_specifier()->set_value(spec.value);
    }
  }
  const std::string knownBytes = data.SerializeAsString();
  using UnknownField = ResponseListOptions::UnknownField;
  const std::string dataBytes = options.unknownFieldInData == UnknownField::none
                                    ? knownBytes
                                    : knownBytes + std::string("\x48\x01", 2);  // field 9, varint 1
  const std::string signedData = options.unknownFieldInData == UnknownField::signedAsSent ? dataBytes : knownBytes;

  SignedResponseList out;
  out.chain = signer.chain(options.links);
  std::string signature = out.chain.sign(signedData + identityId + bigEndian8(options.timestamp));
  if (options.signatureSizeChange > 0) signature.append(static_cast<size_t>(options.signatureSizeChange), '\0');
  if (options.signatureSizeChange < 0) signature.resize(signature.size() + options.signatureSizeChange);

  // The data field goes first (field order), as its raw bytes.
  integration_proto::IntegrationResponseList rest;
  rest.set_signature(signature);
  rest.set_signing_certificate(out.chain.bytes);
  rest.set_timestamp(options.timestamp);
  out.bytes.push_back('\x0a');
  for (uint64_t n = dataBytes.size();; n >>= 7) {
    if (n < 0x80) {
      out.bytes.push_back(static_cast<char>(n));
      break;
    }
    out.bytes.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  out.bytes += dataBytes + rest.SerializeAsString();
  return out;
}

}  // namespace identity_test
