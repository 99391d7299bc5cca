/*
 * Creates connections whose shared pointer deleter reports to a tracker, so letting go of the last
 * reference is what ends a connection. The tracker moves it from active to closing while a TLS
 * shutdown runs, or deletes it at once. Stopping blocks until both sets are empty or two timed
 * waits have passed.
 */
#include "http/connection_factory.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "http/https_connection.h"
#include "thread/mutex.h"

namespace http {

// The flag test and the insertion share one lock, so stopAndWait cannot miss a connection accepted
// just before it.
bool BoostConnectionTracker::accept(HttpConnection* connection) {
  LockGuard<Mutex> lock(m_lock);
  if (!m_accepting) return false;
  m_active.insert(connection);
  return true;
}

void BoostConnectionTracker::releaseConnection(HttpConnection* connection) {
  LockGuard<Mutex> lock(m_lock);
  m_active.erase(connection);
  if (connection->isIdle() && connection->isSecure()) {
    m_closing.insert(connection);
    std::shared_ptr<BoostConnectionTracker> self = shared_from_this();
    // The handler takes m_lock, which is held here, so it has to run after this call returns; self
    // keeps the tracker alive until then.
    connection->shutdown(2, [self, connection](const IOResult&) { self->onShutdownDone(connection); });
    return;
  }
  delete connection;
  wakeIfDone();
}

void BoostConnectionTracker::onShutdownDone(HttpConnection* connection) {
  LockGuard<Mutex> lock(m_lock);
  // Whatever the close's result, the connection goes.
  m_closing.erase(connection);
  delete connection;
  wakeIfDone();
}

void BoostConnectionTracker::wakeIfDone() {
  if (!m_accepting && m_active.empty() && m_closing.empty()) m_wakeUp.notify_all();
}

void BoostConnectionTracker::stopAndWait() {
  UniqueLock<Mutex> lock(m_lock);
  m_accepting = false;
  auto empty = [this]() REQUIRES(m_lock) { return m_active.empty() && m_closing.empty(); };
  // Waiting gives up the lock, which lets releases empty the sets.
  m_wakeUp.wait_for(lock, std::chrono::seconds(2), empty);
  for (HttpConnection* connection : m_active) connection->close();
  for (HttpConnection* connection : m_closing) connection->close();
  m_wakeUp.wait_for(lock, std::chrono::seconds(1), empty);
}

BoostHttpConnectionFactory::BoostHttpConnectionFactory(boost::asio::io_context& io, boost::system::error_code& error,
                                                       const std::string& caFile)
    : m_io(io),
      m_resolver(std::make_shared<BoostResolver>(io)),
      m_tls(std::make_shared<tls::TlsClientConfig>(caFile)),
      m_tracker(std::make_shared<BoostConnectionTracker>(m_tls)),
      m_executor(std::make_shared<BoostExecutorInterface>(io)) {
  error = {};
}

BoostHttpConnectionFactory::~BoostHttpConnectionFactory() {
  m_resolver->cancel();
  m_executor.reset();
  m_tracker.reset();
  m_tls.reset();
  m_resolver.reset();
}

void BoostHttpConnectionFactory::createConnection(const RequestOptions& options, const ConnectionIdentifier& identifier,
                                                  CreatedHandler handler) {
  auto* connection = new BoostHttpConnectionHTTPS(m_io, m_tls.get(), options, identifier, m_resolver);
  if (!m_tracker->accept(connection)) {
    // The tracker never stored this one, so it is deleted directly.
    delete connection;
    boost::asio::post(m_io, [handler] { handler(nullptr, {STATE_ERROR, ""}); });
    return;
  }
  std::shared_ptr<BoostConnectionTracker> tracker = m_tracker;
  // The connection was given a raw pointer to the TLS configuration; the deleter's tracker
  // reference keeps that configuration alive even past the factory.
  std::shared_ptr<HttpConnection> owned(connection,
                                        [tracker](HttpConnection* released) { tracker->releaseConnection(released); });
  boost::asio::post(m_io, [handler, owned] { handler(owned, {OK, ""}); });
}

}  // namespace http
