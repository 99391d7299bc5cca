/*
 * Lends connections inside an info object whose deleter brings them back, so callers return a
 * connection simply by dropping the info. A request takes an idle match first and otherwise goes
 * to the factory. The close handler set at creation takes a closed connection out of the idle
 * entries. Connections are released after the lock is given up.
 */
#include "http/connection_pool.h"
#include "thread/mutex.h"

namespace http {

std::shared_ptr<HttpConnectionInfo> HttpConnectionPool::makeInfo(std::shared_ptr<HttpConnection> connection,
                                                                 const ConnectionIdentifier& identifier) {
  // weak_from_this needs the pool to be held by a shared_ptr. The weak reference lets an info
  // outlive the pool; its connection is then released instead of stored.
  std::weak_ptr<HttpConnectionPool> pool = weak_from_this();
  return std::shared_ptr<HttpConnectionInfo>(new HttpConnectionInfo{std::move(connection), identifier},
                                             [pool](HttpConnectionInfo* info) { returnToPool(pool, info); });
}

void HttpConnectionPool::getConnection(const std::string& host, uint16_t port, bool tls, bool forceNew,
                                       const RequestOptions& options, Handler handler) {
  ConnectionIdentifier identifier;
  identifier.targetHost = host;
  identifier.targetPort = port;
  // Through a proxy the target stays in the key: a:443 by way of p:3128 has target a:443 and
  // connects to p:3128.
  identifier.connectHost = options.proxyHost.empty() ? host : options.proxyHost;
  identifier.connectPort = options.proxyHost.empty() ? port : options.proxyPort;
  identifier.tls = tls;

  if (!forceNew) {
    // Declared outside the locked block so that the handler runs without m_lock and may call the
    // pool again.
    std::shared_ptr<HttpConnection> reused;
    {
      LockGuard<Mutex> lock(m_lock);
      auto it = m_idle.find(identifier);  // the one that has waited longest
      if (it != m_idle.end()) {
        reused = std::move(it->second);
        m_idle.erase(it);
      }
    }
    if (reused) return handler(makeInfo(std::move(reused), identifier), {OK, ""});
  }

  std::weak_ptr<HttpConnectionPool> weakPool = weak_from_this();
  m_factory->createConnection(options, identifier,
                              [weakPool, identifier, handler = std::move(handler)](
                                  std::shared_ptr<HttpConnection> connection, IOResult result) {
                                std::shared_ptr<HttpConnectionPool> pool = weakPool.lock();
                                if (!pool) return handler(nullptr, {CANCELED, ""});
                                std::shared_ptr<HttpConnectionInfo> info;
                                if (result.code == OK && connection) {
                                  HttpConnection* raw = connection.get();
                                  // A shared reference here would make the connection own itself;
                                  // raw is only compared with idle entries.
                                  connection->setCloseHandler([weakPool, identifier, raw](HttpConnection*) {
                                    removeExpiredConnection(weakPool, identifier, raw);
                                  });
                                  info = pool->makeInfo(std::move(connection), identifier);
                                }
                                handler(std::move(info), std::move(result));
                              });
}

void HttpConnectionPool::returnToPool(const std::weak_ptr<HttpConnectionPool>& weakPool, HttpConnectionInfo* info) {
  // Takes ownership before any return. Being declared before the guard, it is destroyed after
  // unlocking, so a connection that is not stored is released outside the lock.
  std::unique_ptr<HttpConnectionInfo> owned(info);
  std::shared_ptr<HttpConnectionPool> pool = weakPool.lock();
  if (!pool || !owned->connection || !owned->connection->isIdle()) return;
  LockGuard<Mutex> lock(pool->m_lock);
  // After equal entries, so the longest waiting goes out first. A pool
  // that is stopping keeps nothing: `owned` releases the connection.
  if (pool->m_running) pool->m_idle.emplace(owned->identifier, std::move(owned->connection));
}

void HttpConnectionPool::removeExpiredConnection(const std::weak_ptr<HttpConnectionPool>& weakPool,
                                                 const ConnectionIdentifier& identifier, HttpConnection* connection) {
  std::shared_ptr<HttpConnectionPool> pool = weakPool.lock();
  if (!pool) return;
  std::shared_ptr<HttpConnection> dropped;  // released after the lock
  LockGuard<Mutex> lock(pool->m_lock);
  auto [begin, end] = pool->m_idle.equal_range(identifier);
  for (auto it = begin; it != end; ++it) {
    // Several connections can share one identifier, so the pointer decides; one that is in use is
    // not found and nothing changes.
    if (it->second.get() == connection) {
      dropped = std::move(it->second);
      pool->m_idle.erase(it);
      break;
    }
  }
}

void HttpConnectionPool::stop() {
  std::multimap<ConnectionIdentifier, std::shared_ptr<HttpConnection>> idle;
  {
    LockGuard<Mutex> lock(m_lock);
    m_running = false;
    idle.swap(m_idle);
  }
  // Idle connections go before the factory shuts down, since a shutdown that waits for live
  // connections would otherwise wait for these.
  idle.clear();
  m_factory->shutdown();
}

size_t HttpConnectionPool::idleCount() {
  LockGuard<Mutex> lock(m_lock);
  return m_idle.size();
}

}  // namespace http
