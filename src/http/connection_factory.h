#pragma once
// Makes the HTTPS connections of one HTTP client and owns what they share:
// the I/O context, the name resolver, the TLS configuration and the
// executor. Its tracker knows every connection handed out and owns their
// deletion: an idle TLS connection is closed politely (close_notify) before
// it goes, and at shutdown the tracker stops new connections, waits a
// bounded time for the existing ones and closes the stragglers.
//
// Threads: createConnection, the deleters and shutdown may run on any
// thread. The tracker's lock guards its sets and the accepting flag and is
// held while it calls a connection's isIdle, isSecure, shutdown and close:
// lock order tracker, then connection, then resolver.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <set>
#include <string>

#include "http/http_connection.h"
#include "http/resolver.h"
#include "http/tls_client_config.h"
#include "thread/mutex.h"

namespace http {

class BoostConnectionTracker : public std::enable_shared_from_this<BoostConnectionTracker> {
 public:
  explicit BoostConnectionTracker(std::shared_ptr<tls::TlsClientConfig> tls) : m_tls(std::move(tls)) {}

  // Registers a new connection; false once teardown has started.
  bool accept(HttpConnection* connection);
  // The deleter of every connection handed out.
  void releaseConnection(HttpConnection* connection);
  // Teardown: refuses new connections, waits up to 2 s for the existing
  // ones, closes the rest and waits up to 1 s more.
  void stopAndWait();

 private:
  void onShutdownDone(HttpConnection* connection);
  void wakeIfDone() REQUIRES(m_lock);  // callers hold m_lock

  std::shared_ptr<tls::TlsClientConfig> m_tls;  // outlives every connection
  Mutex m_lock;
  CondVar m_wakeUp;
  std::set<HttpConnection*> m_active GUARDED_BY(m_lock);   // handed out, not yet released
  std::set<HttpConnection*> m_closing GUARDED_BY(m_lock);  // released, close_notify under way
  bool m_accepting GUARDED_BY(m_lock) = true;
};

class BoostHttpConnectionFactory : public HttpConnectionFactory {
 public:
  // `caFile` holds the CA certificates that server chains must lead to; when
  // it cannot be loaded every TLS handshake fails (and an ERROR is logged).
  BoostHttpConnectionFactory(boost::asio::io_context& io, boost::system::error_code& error,
                             const std::string& caFile = tls::kDefaultCaFile);
  ~BoostHttpConnectionFactory() override;

  void createConnection(const RequestOptions& options, const ConnectionIdentifier& identifier,
                        CreatedHandler handler) override;
  std::shared_ptr<ExecutorInterface> executor() override { return m_executor; }
  void shutdown() override { m_tracker->stopAndWait(); }

 private:
  boost::asio::io_context& m_io;
  std::shared_ptr<BoostResolver> m_resolver;
  std::shared_ptr<tls::TlsClientConfig> m_tls;
  std::shared_ptr<BoostConnectionTracker> m_tracker;
  std::shared_ptr<BoostExecutorInterface> m_executor;
};

}  // namespace http
