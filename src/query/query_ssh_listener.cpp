#include "query/query_ssh_listener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/multipurposesingleton.h"
#include "common/private_file.h"
#include "common/variables/start_parameters.h"
#include "log/console_line.h"
#include "log/log.h"
#include "query/query_manager.h"
#include "query/query_ssh_transport.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The host key made on the first start: RSA of this many bits, and room for
// its PEM text (a 4096-bit key writes about 3.2 kB).
constexpr int kHostKeyBits = 4096;
constexpr std::size_t kHostKeyTextRoom = 4096;

std::string hostKeyPath() {
  return MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::query_ssh_rsa_host_key);
}

// Writes the whole text to the file, pushes it to the disk and closes it;
// false on any failure.
bool writeKeyFile(int fd, const char* text, std::size_t length) {
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < length) {
    const ssize_t n = ::write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Puts the finished file `from` at `to` unless something is there already
// (then `from` is dropped and the file found there counts).
bool moveIntoPlace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  // A file system without the no-replace rename still has hard links.
  if (error == EINVAL || error == ENOSYS) error = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  ::unlink(from.c_str());
  return error == 0 || error == EEXIST;
}

// An ERROR line that also goes to standard error: SSH stays off while the
// start otherwise succeeds, and an administrator must learn why at once.
void reportOnConsole(const std::string& text) {
  logMessage(text, LOG_ERROR, "", 0);
  writeToStandardError(consoleLogLine(text, LOG_ERROR, "", 0));
}

}  // namespace

void createSshHostKey() {
  const std::string path = hostKeyPath();
  // Whatever is there is someone's key, or a mistake to be told about: never
  // replaced.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return;
  logMessage("creating QUERY_SSH_RSA_HOST_KEY file: " + path, LOG_INFO, "", 0);
  // The key is made first (that takes seconds), then written into a file of
  // its own beside the final one and moved into place when complete: a start
  // that is ended meanwhile leaves no empty or partial key, nor a temporary
  // file beside it. Only the owner may read it (the host key is the server's
  // identity).
  std::array<char, kHostKeyTextRoom> buffer{};
  const std::size_t length = create_host_rsa_key(kHostKeyBits, buffer.data(), buffer.size());
  bool ok = length > 0;
  if (ok) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    ok = fd >= 0 && writeKeyFile(fd, buffer.data(), length);
    if (fd >= 0) ok = ok ? moveIntoPlace(temporary, path) : (::unlink(temporary.c_str()), false);
  }
  std::memset(buffer.data(), 0, buffer.size());
  if (!ok) logMessage("unable to create QUERY_SSH_RSA_HOST_KEY ('" + path + "')", LOG_CRITICAL, "", 0);
}

Query_Ssh_Listener::~Query_Ssh_Listener() {
  if (m_Bind != nullptr) ssh_bind_free(m_Bind);
}

bool Query_Ssh_Listener::start() {
  const int rc = ssh_init();
  if (rc != 0) {
    logMessage("unable to initialize ssh: " + std::to_string(rc), LOG_ERROR, "", 0);
    return false;
  }
  createSshHostKey();
  // libssh reads the key only at the first connection and then refuses every
  // one; a key it cannot use is found here instead, naming the file.
  const std::string problem = host_key_problem(hostKeyPath().c_str());
  if (!problem.empty()) {
    reportOnConsole("unable to load QUERY_SSH_RSA_HOST_KEY ('" + hostKeyPath() + "'): " + problem +
                    "; ssh query stays off");
    return false;
  }
  warnWhenReadableByOthers(hostKeyPath(), "query_ssh_rsa_host_key", "");
  if (m_Bind != nullptr) ssh_bind_free(m_Bind);
  m_Bind = ssh_bind_new();
  // Only our settings choose keys and algorithms, never the system's
  // libssh configuration files.
  bool processConfig = false;
  ssh_bind_options_set(m_Bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
  ssh_bind_options_set(m_Bind, SSH_BIND_OPTIONS_RSAKEY, hostKeyPath().c_str());
  return listen("ssh query", queryListenerConfig(start_param::query_ssh_ip, start_param::query_ssh_port,
                                                 m_Manager->storedQueryBindings()));
}

void Query_Ssh_Listener::accept(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // the socket closes with this scope
  // libssh closes the descriptor it is given when the session ends, while
  // the transport closes its socket last: libssh gets a copy of its own, so
  // neither closes a number that another connection may have got meanwhile.
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    logMessage("unable to accept ssh connection", LOG_ERROR, "", 0);
    return;
  }
  ssh_session session = ssh_new();
  if (session == nullptr) {
    logMessage("unable to accept ssh connection", LOG_ERROR, "", 0);
    ::close(fd);
    return;
  }
  int accepted = SSH_ERROR;
  {
    // The first accept reads the host key into the shared bind.
    LockGuard lock(m_BindLock);
    accepted = ssh_bind_accept_fd(m_Bind, session, fd);
  }
  if (accepted != SSH_OK) {
    // The session owns the descriptor from the accept call on.
    logMessage("unable to accept ssh connection", LOG_ERROR, "", 0);
    ssh_disconnect(session);
    ssh_free(session);
    return;
  }
  const asio::ip::address address = peer.address();
  if (!m_Manager->admitConnection(address)) {
    ssh_disconnect(session);
    ssh_free(session);
    return;
  }
  ssh_set_blocking(session, 0);
  std::shared_ptr<Query_Manager> manager = m_Manager;
  std::shared_ptr<Query_Transport> transport(new Query_Ssh_Transport(m_Context, std::move(socket), session),
                                             [manager, address](Query_Transport* t) {
                                               delete t;
                                               manager->releaseConnection(address);
                                             });
  manager->createSession(transport);
}
