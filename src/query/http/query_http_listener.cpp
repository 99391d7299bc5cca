#include "query/http/query_http_listener.h"

#include <boost/system/system_error.hpp>
#include <fstream>

#include "common/multipurposesingleton.h"
#include "common/private_file.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "query/http/query_http_connection.h"
#include "query/http/tls_stream.h"
#include "query/query_manager.h"

using boost::asio::ip::tcp;

namespace {

std::string startParameter(uint64_t index) {
  return MultiPurposeSingleton::instance().startParameters().getVariableAsString(index);
}

bool readable(const std::string& path) { return static_cast<bool>(std::ifstream(path, std::ios::binary)); }

bool refuse(const std::string& text) {
  logMessage(text, LOG_ERROR, "Query", 0);
  return false;
}

}  // namespace

bool Query_Http_Listener::start() {
  return listen("http query", queryListenerConfig(start_param::query_http_ip, start_param::query_http_port,
                                                  m_Manager->storedQueryBindings()));
}

void Query_Http_Listener::accept(tcp::socket socket) {
  try {
    Query_Http_Connection::accept(std::make_shared<Http_Query_Tcp_Stream>(std::move(socket)), m_Manager);
  } catch (const boost::system::system_error& e) {
    logMessage(std::string("Error during Query_Http_Listener::accept: ") + e.what(), LOG_ERROR, "Query", 0);
  }
}

bool Query_Https_Listener::start() {
  const std::string certificate = startParameter(start_param::query_https_certificate_file);
  const std::string key = startParameter(start_param::query_https_private_key_file);
  if (certificate.empty() || key.empty()) {
    return refuse("to use https 'query_https_certificate_file' and 'query_https_private_key_file' must be specified");
  }
  if (!readable(certificate)) return refuse("file not found: '" + certificate + "'(query_https_certificate_file)");
  if (!readable(key)) return refuse("file not found: '" + key + "'(query_https_private_key_file)");
  if (const std::string problem = loadPair(); !problem.empty()) return refuse(problem);
  return listen("https query", queryListenerConfig(start_param::query_https_ip, start_param::query_https_port,
                                                   m_Manager->storedQueryBindings()));
}

std::string Query_Https_Listener::loadPair() {
  const std::string certificate = startParameter(start_param::query_https_certificate_file);
  const std::string key = startParameter(start_param::query_https_private_key_file);
  warnWhenReadableByOthers(key, "query_https_private_key_file", "Query");
  Tls_Config::Failed failed = Tls_Config::Failed::nothing;
  const boost::system::error_code error = m_Tls.load(certificate, key, &failed);
  if (!error) return {};
  const std::string certificateNamed = "\"" + certificate + "\" (query_https_certificate_file)";
  const std::string keyNamed = "\"" + key + "\" (query_https_private_key_file)";
  switch (failed) {
    case Tls_Config::Failed::certificate:
      return "failed to load https query certificate " + certificateNamed + ": " + error.message();
    case Tls_Config::Failed::key:
      return "failed to load https query private key " + keyNamed + ": " + error.message();
    case Tls_Config::Failed::pair:
      return "https query private key " + keyNamed + " does not belong to the certificate " + certificateNamed + ": " +
             error.message();
    default:
      return "failed to set up https query: " + error.message();
  }
}

void Query_Https_Listener::reloadFiles() {
  if (const std::string problem = loadPair(); !problem.empty()) {
    logMessage(problem + "; the certificate and key loaded before stay in use", LOG_ERROR, "Query", 0);
    return;
  }
  logMessage("reloaded https query certificate \"" + startParameter(start_param::query_https_certificate_file) +
                 "\" and private key \"" + startParameter(start_param::query_https_private_key_file) + "\"",
             LOG_INFO, "Query", 0);
}

void Query_Https_Listener::accept(tcp::socket socket) {
  try {
    auto stream = std::make_shared<Tls_Stream>(std::move(socket));
    if (const auto error = stream->setup(m_Tls)) {
      logMessage("failed to initialize https session: " + error.message(), LOG_ERROR, "Query", 0);
      return;
    }
    Query_Http_Connection::accept(std::move(stream), m_Manager);
  } catch (const boost::system::system_error& e) {
    logMessage(std::string("Error during Query_Https_Listener::accept: ") + e.what(), LOG_ERROR, "Query", 0);
  }
}
