#include "tls/socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

namespace kl3tls {
namespace {

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int clampLength(int length) { return length < 0 ? 0 : length; }

int socketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(clampLength(length)), MSG_NOSIGNAL);
  if (sent < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int socketRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(BIO_get_fd(bio, nullptr), buffer, static_cast<size_t>(clampLength(length)), 0);
  if (got < 0 && retryable(errno)) BIO_set_retry_read(bio);
  // The end of the stream: the library tells a peer that left mid-record
  // from a failed read by asking for it.
  if (got == 0 && length > 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

long socketControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      // BIO_set_fd passes the close flag as the number and the socket behind
      // the pointer; the flag does not matter, the BIO never closes.
      if (pointer == nullptr) return 0;
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<const int*>(pointer))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (pointer != nullptr) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kl3 socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, socketWrite);
      BIO_meth_set_read(made, socketRead);
      BIO_meth_set_ctrl(made, socketControl);
    }
    return made;
  }();
  return method;
}

}  // namespace

BIO* newSocketBio(int socket) {
  BIO_METHOD* method = socketMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_fd(bio, socket, BIO_NOCLOSE);
  return bio;
}

}  // namespace kl3tls
