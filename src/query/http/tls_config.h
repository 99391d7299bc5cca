#pragma once
// The certificate chain, private key and TLS settings of one HTTPS query
// listener, as one libssl server context. Streams keep the state they were
// set up with, so a later load never disturbs running connections.
//
// Threads: load runs at the listener's start and again on a reload (from
// one thread at a time); state() from any thread. A state is read-only once
// published (libssl locks what it changes inside, such as its session
// cache).

#include <openssl/types.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "thread/published_pointer.h"

class Tls_Config {
 public:
  struct State {
    State();
    ~State();  // frees the context; the library wipes the key
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    SSL_CTX* context;  // null when the library could not make one
  };

  // What a failed load could not take: the library's context, the
  // certificate file, the key file, or the two together (a key that does not
  // belong to the certificate).
  enum class Part { context, certificate, key, pair };

  // Reads the certificate chain (PEM, or one DER certificate) and the
  // private key (PEM or DER, no password: a protected key is refused); the
  // error is the library's (category "openssl") or a system error, and
  // `failed` (when given) tells which part it belongs to. Only a load that
  // succeeds replaces the state, so a bad pair leaves the one before it in
  // use.
  boost::system::error_code load(const std::string& certificatePath, const std::string& keyPath,
                                 Part* failed = nullptr);

  // The last pair that loaded; null before the first.
  std::shared_ptr<State> state() const { return m_State.load(); }

 private:
  PublishedPointer<State> m_State;
};
