/*
 * Applies the program's shared option, version and cipher rules to one OpenSSL context.
 */
#include "tls/tls_policy.h"

#include <openssl/ssl.h>

namespace kl3tls {

bool applyTlsPolicy(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The chain stops at the first setter that fails.
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1;
}

}  // namespace kl3tls
