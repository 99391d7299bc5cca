#pragma once
// One name resolver per connection factory, shared by its connections
// through weak references. Its lock serialises every call on the resolver
// object; lock order: connection, then resolver.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http_types.h"
#include "thread/mutex.h"

namespace http {

class BoostResolver {
 public:
  using Endpoints = std::shared_ptr<std::vector<boost::asio::ip::tcp::endpoint>>;
  using Handler = std::function<void(IOResult, Endpoints)>;

  explicit BoostResolver(boost::asio::io_context& io) : m_resolver(io) {}

  // The addresses of `host` in the resolver's order, filtered by the
  // options' address families; an aborted resolve gives CANCELED.
  void resolve(const RequestOptions& options, const std::string& host, uint16_t port, Handler handler);
  // Pending resolves end as aborted.
  void cancel();

 private:
  Mutex m_lock;
  boost::asio::ip::tcp::resolver m_resolver GUARDED_BY(m_lock);
};

}  // namespace http
