#pragma once
// The HTTP and HTTPS query listeners: each accepted socket becomes one
// HTTP query connection, over TLS for HTTPS.
//
// Threads: as every listener (query/query_listener.h). The HTTPS
// configuration is loaded in start and replaced whole by reloadFiles while
// accepts read it (Tls_Config).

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
// reloadFiles reads both again (a renewed certificate): new connections get
// the new pair; a pair that does not load leaves the old one serving.
class Query_Https_Listener : public Query_Listener {
 public:
  using Query_Listener::Query_Listener;
  bool start() override;
  void accept(boost::asio::ip::tcp::socket socket) override;
  void reloadFiles() override;

 private:
  Tls_Config m_Tls;
};
