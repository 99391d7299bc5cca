#include "query/http/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// The key was read but is not the certificate's.
bool isKeyMismatch(const boost::system::error_code& error) {
  if (error.category() != kl3tls::openSslCategory()) return false;
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
  return ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
}

}  // namespace

Tls_Config::State::State() : context(SSL_CTX_new(TLS_server_method())) {}

Tls_Config::State::~State() { SSL_CTX_free(context); }

boost::system::error_code Tls_Config::load(const std::string& certificatePath, const std::string& keyPath,
                                           Failed* failed) {
  auto fail = [failed](Failed what, boost::system::error_code error) {
    if (failed != nullptr) *failed = what;
    return error;
  };
  ERR_clear_error();
  auto state = std::make_shared<State>();
  SSL_CTX* context = state->context;
  if (context == nullptr) return fail(Failed::context, libraryError());
  SSL_CTX_set_default_passwd_cb(context, noPassword);
  // No client certificate is asked for.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (!kl3tls::applyTlsPolicy(context)) return fail(Failed::context, libraryError());
  // The chain first: the key is checked against its leaf.
  if (const auto error = loadPemOrDer([&](int type) {
        // The PEM form carries the whole chain, leaf first.
        return type == SSL_FILETYPE_PEM ? SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str())
                                        : SSL_CTX_use_certificate_file(context, certificatePath.c_str(), type);
      }))
    return fail(Failed::certificate, error);
  if (const auto error =
          loadPemOrDer([&](int type) { return SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), type); }))
    return fail(isKeyMismatch(error) ? Failed::pair : Failed::key, error);
  if (SSL_CTX_check_private_key(context) != 1) return fail(Failed::pair, libraryError());
  m_State.store(std::move(state));
  if (failed != nullptr) *failed = Failed::nothing;
  return {};
}
