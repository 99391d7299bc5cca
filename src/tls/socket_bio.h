#pragma once
// A libssl BIO over a connected, non-blocking socket that never raises
// SIGPIPE: the library's own socket BIO writes with write(), which kills the
// process when the peer has reset the connection. Reads and writes that would
// block are marked for retry, so the library reports want-read/want-write.
// The BIO never closes the socket; its owner does.

#include <openssl/types.h>

namespace kl3tls {

// Null when the library cannot make it (its error is queued).
BIO* newSocketBio(int socket);

}  // namespace kl3tls
