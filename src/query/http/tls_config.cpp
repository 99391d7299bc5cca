#include "query/http/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <functional>

#include "tls/tls_error.h"
#include "tls/tls_policy.h"

namespace {

// Keys are read without a password: the library must never ask for one on
// the terminal, so a protected key simply fails to load.
int noPassword(char*, int, int, void*) { return 0; }

boost::system::error_code libraryError() { return kl3tls::takeOpenSslError(boost::asio::error::invalid_argument); }

// PEM first; a file that is no PEM may still be DER (one certificate for the
// chain). When both fail, the PEM error names the cause.
boost::system::error_code loadPemOrDer(const std::function<int(int)>& load) {
  if (load(SSL_FILETYPE_PEM) == 1) return {};
  const boost::system::error_code pemError = libraryError();
  if (load(SSL_FILETYPE_ASN1) == 1) return {};
  ERR_clear_error();
  return pemError;
}

}  // namespace

Tls_Config::State::State() : context(SSL_CTX_new(TLS_server_method())) {}

Tls_Config::State::~State() { SSL_CTX_free(context); }

boost::system::error_code Tls_Config::load(const std::string& certificatePath, const std::string& keyPath,
                                           Part* failed) {
  Part ignored = Part::context;
  Part& part = failed != nullptr ? *failed : ignored;
  part = Part::context;
  ERR_clear_error();
  // Made apart and published only once complete: accepts meanwhile take the
  // state before it.
  auto state = std::make_shared<State>();
  SSL_CTX* context = state->context;
  if (context == nullptr) return libraryError();
  SSL_CTX_set_default_passwd_cb(context, noPassword);
  // No client certificate is asked for.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (!kl3tls::applyTlsPolicy(context)) return libraryError();
  // The chain first: the key is checked against its leaf.
  part = Part::certificate;
  if (const auto error = loadPemOrDer([&](int type) {
        // The PEM form carries the whole chain, leaf first.
        return type == SSL_FILETYPE_PEM ? SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str())
                                        : SSL_CTX_use_certificate_file(context, certificatePath.c_str(), type);
      }))
    return error;
  part = Part::key;
  if (const auto error =
          loadPemOrDer([&](int type) { return SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), type); }))
    return error;
  part = Part::pair;
  if (SSL_CTX_check_private_key(context) != 1) return libraryError();
  m_State.store(std::move(state));
  return {};
}
