/*
 * Wraps libssh calls to make a host key, end a session and check a key file, freeing each key
 * object within the call that obtained it.
 */
#include "ssh/kl3_ssh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

std::size_t create_host_rsa_key(int bits, char* buffer, std::size_t size) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_RSA, bits, &key) != SSH_OK) return 0;
  char* text = nullptr;
  const int rc = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text);
  ssh_key_free(key);
  if (rc != SSH_OK || text == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  // All or nothing: a text of exactly size bytes fits, a longer one gives 0. No terminating zero
  // is copied, so the caller must use the returned length.
  const std::size_t written = length <= size ? length : 0;
  if (written > 0) std::memcpy(buffer, text, written);
  // The key text is a secret: wipe libssh's copy before it goes back.
  std::memset(text, 0, length);
  ssh_string_free_char(text);
  return written;
}

void ssh_disconnect_with_message(ssh_session session, const char* message) {
  // Set first, because ssh_disconnect sends the message as it ends the session.
  ssh_session_set_disconnect_message(session, message);
  ssh_disconnect(session);
}

std::string host_key_problem(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::generic_category().message(errno);
  struct stat status {};
  const bool statted = ::fstat(fd, &status) == 0;
  // Saved at once, since close may overwrite errno.
  const int statError = errno;
  ::close(fd);
  if (!statted) return std::generic_category().message(statError);
  // A directory opens read-only without error, so the type needs its own check.
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  if (status.st_size == 0) return "the file is empty";
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_file(path, nullptr, nullptr, nullptr, &key);
  ssh_key_free(key);
  if (rc != SSH_OK) return "it holds no private key libssh can read";
  return {};
}
