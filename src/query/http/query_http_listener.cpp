/*
 * Opens the HTTP and HTTPS query ports and turns accepted sockets into query connections. Both
 * listeners wrap the socket in a stream and pass it to Query_Http_Connection::accept, which
 * decides on admission. HTTPS must first have a certificate and key loaded into m_Tls, from which
 * each new stream is set up. A later reload goes through the same load and changes only what new
 * connections get.
 */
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

// Tries to open the file, so one that exists but may not be read fails as well.
bool readable(const std::string& path) { return static_cast<bool>(std::ifstream(path, std::ios::binary)); }

// Returns false so that start can log and give up in one statement.
bool refuse(const std::string& text) {
  logMessage(text, LOG_ERROR, "Query", 0);
  return false;
}

// The line of a certificate and key that did not load, naming the file (and
// its setting) that was at fault.
std::string tlsLoadProblem(Tls_Config::Part part, const std::string& certificate, const std::string& key,
                           const boost::system::error_code& error) {
  switch (part) {
    case Tls_Config::Part::certificate:
      return "failed to load https query certificate file '" + certificate +
             "' (query_https_certificate_file): " + error.message();
    case Tls_Config::Part::key:
      return "failed to load https query private key file '" + key +
             "' (query_https_private_key_file): " + error.message();
    case Tls_Config::Part::pair:
      return "https query private key file '" + key +
             "' (query_https_private_key_file) does not belong to the "
             "certificate file '" +
             certificate + "' (query_https_certificate_file): " + error.message();
    // No single file is at fault here, so the general text below is used.
    case Tls_Config::Part::context:
      break;
  }
  return "failed to set up https query: " + error.message();
}

}  // namespace

bool Query_Http_Listener::start() {
  return listen("http query", queryListenerConfig(start_param::query_http_ip, start_param::query_http_port,
                                                  m_Manager->storedQueryBindings()));
}

void Query_Http_Listener::accept(tcp::socket socket) {
  try {
    // Making the stream already reads the socket's endpoints; a peer that has gone by then is
    // closed by the connection's accept and not reported here.
    Query_Http_Connection::accept(std::make_shared<Http_Query_Tcp_Stream>(std::move(socket)), m_Manager);
  } catch (const boost::system::system_error& e) {
    logMessage(std::string("Error during Query_Http_Listener::accept: ") + e.what(), LOG_ERROR, "Query", 0);
  }
}

bool Query_Https_Listener::start() {
  const std::string certificate = startParameter(start_param::query_https_certificate_file);
  const std::string key = startParameter(start_param::query_https_private_key_file);
  // Both settings are needed; with only one of them set, HTTPS does not start.
  if (certificate.empty() || key.empty()) {
    return refuse("to use https 'query_https_certificate_file' and 'query_https_private_key_file' must be specified");
  }
  // Checked ahead of the load so that a wrong path is logged as a missing file, not as a TLS
  // error.
  if (!readable(certificate)) return refuse("file not found: '" + certificate + "'(query_https_certificate_file)");
  if (!readable(key)) return refuse("file not found: '" + key + "'(query_https_private_key_file)");
  warnWhenReadableByOthers(key, "query_https_private_key_file", "Query");
  // Starts as context, whose message blames neither file, until load names the part that failed.
  Tls_Config::Part failed = Tls_Config::Part::context;
  if (const auto error = m_Tls.load(certificate, key, &failed)) {
    return refuse(tlsLoadProblem(failed, certificate, key, error));
  }
  // Reached only with a loaded pair, so no socket is accepted before m_Tls can serve it.
  return listen("https query", queryListenerConfig(start_param::query_https_ip, start_param::query_https_port,
                                                   m_Manager->storedQueryBindings()));
}

// Reads the paths from the start parameters again but leaves the listening socket alone. A failure
// is only logged, since the listener goes on serving with the earlier pair.
void Query_Https_Listener::reloadFiles() {
  const std::string certificate = startParameter(start_param::query_https_certificate_file);
  const std::string key = startParameter(start_param::query_https_private_key_file);
  warnWhenReadableByOthers(key, "query_https_private_key_file", "Query");
  Tls_Config::Part failed = Tls_Config::Part::context;
  if (const auto error = m_Tls.load(certificate, key, &failed)) {
    logMessage(tlsLoadProblem(failed, certificate, key, error) + "; the certificate and key loaded before stay in use",
               LOG_ERROR, "Query", 0);
    return;
  }
  logMessage("reloaded https query certificate file '" + certificate + "' and private key file '" + key + "'", LOG_INFO,
             "Query", 0);
}

void Query_Https_Listener::accept(tcp::socket socket) {
  try {
    auto stream = std::make_shared<Tls_Stream>(std::move(socket));
    // Done before admission, so a failed setup never counts against the peer address. The
    // handshake itself comes later, when the connection starts.
    if (const auto error = stream->setup(m_Tls)) {
      logMessage("failed to initialize https session: " + error.message(), LOG_ERROR, "Query", 0);
      return;
    }
    Query_Http_Connection::accept(std::move(stream), m_Manager);
  } catch (const boost::system::system_error& e) {
    // Caught here so that one bad socket costs only its own connection.
    logMessage(std::string("Error during Query_Https_Listener::accept: ") + e.what(), LOG_ERROR, "Query", 0);
  }
}
