#pragma once
// The HTTP and HTTPS query listeners: each accepted socket becomes one
// HTTP query connection, over TLS for HTTPS.
//
// Threads: as every listener (query/query_listener.h). The HTTPS
// configuration is loaded in start and read-only afterwards.

#include "query/http/tls_config.h"
#include "query/query_listener.h"

// HTTP query on query_http_ip / query_http_port.
class Query_Http_Listener : public Query_Listener {
 public:
  using Query_Listener::Query_Listener;
  bool start() override;
  void accept(boost::asio::ip::tcp::socket socket) override;
};

// HTTPS query on query_https_ip / query_https_port, with the certificate and
// key named by query_https_certificate_file and query_https_private_key_file.
class Query_Https_Listener : public Query_Listener {
 public:
  using Query_Listener::Query_Listener;
  bool start() override;
  void accept(boost::asio::ip::tcp::socket socket) override;

 private:
  Tls_Config m_Tls;
};
