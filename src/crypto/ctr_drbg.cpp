/*
 * Wraps one OpenSSL CTR-DRBG context from seeding to teardown. When OpenSSL fails, the constructor
 * keeps the error text and leaves m_context null, which seeded(), draw() and the destructor test.
 * The pointer is set only after instantiation succeeded, so non-null means seeded.
 */
#include "crypto/ctr_drbg.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

#include "thread/mutex.h"

namespace {

constexpr unsigned kStrength = 256;
// A request above this is split; the library refuses larger single requests.
constexpr size_t kMaxRequest = 1 << 16;

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers cannot be
// mistaken for the cause of a later failure.
std::string libraryError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

CtrDrbg::CtrDrbg(std::span<const uint8_t> personalisation, unsigned reseedRequests) {
  EVP_RAND* method = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  if (method == nullptr) {
    m_seedError = libraryError("CTR-DRBG unavailable");
    return;
  }
  // Without a parent the generator seeds itself from the operating system.
  EVP_RAND_CTX* context = EVP_RAND_CTX_new(method, nullptr);
  // The context holds its own reference to the method, so this one is dropped whether or not the
  // context was made.
  EVP_RAND_free(method);
  if (context == nullptr) {
    m_seedError = libraryError("cannot make the CTR-DRBG");
    return;
  }
  char cipher[] = "AES-256-CTR";
  OSSL_PARAM params[3];
  size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0);
  // The parameter keeps the address of reseedRequests, not its value, so the variable must live
  // until instantiation returns.
  if (reseedRequests > 0) params[count++] = OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &reseedRequests);
  params[count] = OSSL_PARAM_construct_end();
  if (EVP_RAND_instantiate(context, kStrength, 0, personalisation.data(), personalisation.size(), params) != 1) {
    m_seedError = libraryError("cannot seed the CTR-DRBG");
    EVP_RAND_CTX_free(context);
    return;
  }
  m_context = context;
}

CtrDrbg::~CtrDrbg() {
  if (m_context == nullptr) return;
  EVP_RAND_uninstantiate(m_context);  // wipes the state
  EVP_RAND_CTX_free(m_context);
}

std::string CtrDrbg::draw(uint8_t* buffer, size_t length) {
  if (m_context == nullptr) return m_seedError.empty() ? "the CTR-DRBG is not seeded" : m_seedError;
  LockGuard<Mutex> lock(m_lock);
  for (size_t done = 0; done < length;) {
    // A draw of 100000 bytes asks for 65536 and then 34464; if the second fails, the first part
    // stays in the buffer.
    const size_t part = std::min(length - done, kMaxRequest);
    if (EVP_RAND_generate(m_context, buffer + done, part, kStrength, 0, nullptr, 0) != 1)
      return libraryError("the CTR-DRBG failed");
    done += part;
  }
  return {};
}
