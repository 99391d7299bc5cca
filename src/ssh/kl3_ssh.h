#pragma once
// The SSH library of ServerQuery: libssh's server interface as it is, plus
// the operations the query side needs that libssh does not offer in one
// call. Everything SSH (key exchange, ciphers, default replies) is libssh's.
//
// Threads: as libssh: one session is used from one thread at a time; the
// operations below keep no state of their own.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cstddef>

// Makes a new RSA private key of `bits` bits and writes its key text (the
// form libssh reads back as a host key) into `buffer`; returns the bytes
// written, 0 when the key could not be made or does not fit in `size` bytes.
std::size_t create_host_rsa_key(int bits, char* buffer, std::size_t size);

// Ends the session with a disconnect message whose reason is `message`.
void ssh_disconnect_with_message(ssh_session session, const char* message);

#include <string>

// Reads the host key file at `path` as the bind will: empty when it holds a
// private key libssh can use, else why not ("the file is empty", the system's
// error text, or that it holds no key libssh can read).
std::string host_key_problem(const char* path);
