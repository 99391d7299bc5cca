/*
 * Looks up host names asynchronously and passes on only the addresses of the wanted families.
 */
#include "http/resolver.h"

#include <boost/asio/error.hpp>

#include "thread/mutex.h"

namespace http {

void BoostResolver::resolve(const RequestOptions& options, const std::string& host, uint16_t port, Handler handler) {
  using boost::asio::ip::tcp;
  // Copied now, because the completion runs after resolve() has returned and the caller's options
  // may have changed.
  const int32_t families = options.addressFamilies;
  LockGuard<Mutex> lock(m_lock);
  // The port is passed as digits, so numeric_service spares a lookup of service names.
  m_resolver.async_resolve(host, std::to_string(port),
                           tcp::resolver::numeric_service | tcp::resolver::address_configured,
                           [families, handler = std::move(handler)](const boost::system::error_code& error,
                                                                    const tcp::resolver::results_type& results) {
                             // Created before the error checks, so the handler gets a list, if an
                             // empty one, on failure too.
                             auto endpoints = std::make_shared<std::vector<tcp::endpoint>>();
                             if (error == boost::asio::error::operation_aborted)
                               return handler({CANCELED, ""}, endpoints);
                             if (error) return handler({RESOLVE_ERROR, error.message()}, endpoints);
                             for (const auto& entry : results) {
                               const bool v4 = entry.endpoint().address().is_v4();
                               // 0 keeps IPv4, 1 keeps IPv6 and 2 keeps both. The result can be an
                               // empty list with OK, which the caller has to check for.
                               if ((v4 && families != 1) || (!v4 && families != 0))
                                 endpoints->push_back(entry.endpoint());
                             }
                             handler({OK, ""}, endpoints);
                           });
}

void BoostResolver::cancel() {
  LockGuard<Mutex> lock(m_lock);
  m_resolver.cancel();
}

}  // namespace http
