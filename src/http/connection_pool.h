#pragma once
// Keeps idle keep-alive connections per destination and asks the factory
// for new ones. A connection handed out travels inside an
// HttpConnectionInfo; when the last holder lets go of the info, an idle
// connection goes back to the pool, any other is released (and closed).
// There is no limit on the number of connections; a request never waits for
// a busy one.
//
// Threads: m_lock guards the idle entries and the running flag; no callback
// runs while it is held. Infos, exchanges and pending creations hold only
// weak references to the pool.

#include <map>
#include <memory>

#include "http/http_connection.h"
#include "thread/mutex.h"

namespace http {

struct HttpConnectionInfo {
  std::shared_ptr<HttpConnection> connection;
  ConnectionIdentifier identifier;
};

class HttpConnectionPool : public std::enable_shared_from_this<HttpConnectionPool> {
 public:
  using Handler = std::function<void(std::shared_ptr<HttpConnectionInfo>, IOResult)>;

  explicit HttpConnectionPool(std::unique_ptr<HttpConnectionFactory> factory) : m_factory(std::move(factory)) {}
  virtual ~HttpConnectionPool() = default;

  // A reused idle connection is handed out at once, in the calling thread;
  // a new one when the factory has made it.
  virtual void getConnection(const std::string& host, uint16_t port, bool tls, bool forceNew,
                             const RequestOptions& options, Handler handler);

  // Teardown: no connection goes back from now on; the idle ones are
  // released and the factory shut down.
  void stop();
  // Connections waiting for reuse.
  size_t idleCount();

 private:
  std::shared_ptr<HttpConnectionInfo> makeInfo(std::shared_ptr<HttpConnection> connection,
                                               const ConnectionIdentifier& identifier);
  static void returnToPool(const std::weak_ptr<HttpConnectionPool>& pool, HttpConnectionInfo* info);
  static void removeExpiredConnection(const std::weak_ptr<HttpConnectionPool>& pool,
                                      const ConnectionIdentifier& identifier, HttpConnection* connection);

  std::unique_ptr<HttpConnectionFactory> m_factory;
  Mutex m_lock;
  std::multimap<ConnectionIdentifier, std::shared_ptr<HttpConnection>> m_idle GUARDED_BY(m_lock);
  bool m_running GUARDED_BY(m_lock) = true;
};

}  // namespace http
