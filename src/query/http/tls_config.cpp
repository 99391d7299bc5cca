#include "query/http/tls_config.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "query/http/mbedtls_error_category.h"

namespace {

// Any fixed text serves; it only separates this generator's stream.
constexpr unsigned char kPersonalisation[16] = {'k', 'l', '3', '-', 'h', 't', 't', 'p',
                                                's', '-', 'q', 'u', 'e', 'r', 'y', '!'};

int lockedRandom(void* context, unsigned char* output, size_t length) {
  auto* state = static_cast<Tls_Config::State*>(context);
  std::lock_guard lock(state->randomLock);
  return mbedtls_ctr_drbg_random(&state->random, output, length);
}

void noDebugOutput(void*, int, const char*, int, const char*) {}

// The whole key file, NUL-terminated as the PEM parser wants it; the buffer
// is wiped before it is freed.
int parseKeyFile(const std::string& path, mbedtls_pk_context& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MBEDTLS_ERR_PK_FILE_IO_ERROR;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.push_back('\0');
  const int result = mbedtls_pk_parse_key(&key, bytes.data(), bytes.size(), nullptr, 0);
  mbedtls_platform_zeroize(bytes.data(), bytes.size());
  return result;
}

int loadInto(Tls_Config::State& state, const std::string& certificatePath, const std::string& keyPath) {
  int result = mbedtls_ctr_drbg_seed(&state.random, mbedtls_entropy_func, &state.entropy, kPersonalisation,
                                     sizeof kPersonalisation);
  if (result != 0) return result;
  result = mbedtls_x509_crt_parse_file(&state.chain, certificatePath.c_str());
  if (result > 0) return MBEDTLS_ERR_X509_BAD_INPUT_DATA;  // some certificates did not parse
  if (result != 0) return result;
  if ((result = parseKeyFile(keyPath, state.key)) != 0) return result;
  result = mbedtls_ssl_config_defaults(&state.config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (result != 0) return result;
  return mbedtls_ssl_conf_own_cert(&state.config, &state.chain, &state.key);
}

}  // namespace

Tls_Config::State::State() {
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&random);
  mbedtls_x509_crt_init(&chain);
  mbedtls_pk_init(&key);
  mbedtls_ssl_config_init(&config);
}

Tls_Config::State::~State() {
  mbedtls_ssl_config_free(&config);
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&chain);
  mbedtls_ctr_drbg_free(&random);
  mbedtls_entropy_free(&entropy);
}

boost::system::error_code Tls_Config::load(const std::string& certificatePath, const std::string& keyPath) {
  auto state = std::make_shared<State>();
  m_State = state;
  const int result = loadInto(*state, certificatePath, keyPath);
  mbedtls_ssl_conf_rng(&state->config, lockedRandom, state.get());
  mbedtls_ssl_conf_authmode(&state->config, MBEDTLS_SSL_VERIFY_NONE);
  mbedtls_ssl_conf_dbg(&state->config, noDebugOutput, nullptr);
  return result == 0 ? boost::system::error_code() : makeMbedTlsError(result);
}
