#pragma once
// What the pieces of the HTTP client engine share: the result of every
// asynchronous operation, the per-request options, a complete response and
// the key under which the pool keeps idle connections.

#include <cstdint>
#include <map>
#include <string>

namespace http {

// Result codes of every engine and connection operation.
enum IOResultCode : int32_t {
  OK = 0,
  UNKNOWN_ERROR = 1,
  RESOLVE_ERROR = 2,       // the host name did not resolve
  CONNECT_ERROR = 3,       // no connection could be opened
  CONNECT_TIMEOUT = 4,     // named, never reported
  IO_ERROR = 5,            // a read or write failed
  SSL_ERROR = 6,           // the TLS layer failed
  TIMEOUT = 7,             // the request's time limit expired
  CANCELED = 8,            // cancelled, or the pool or connection went away under it
  RESPONSE_TOO_LARGE = 9,  // more bytes than maxResponseBytes
  PROTOCOL_ERROR = 10,     // the response is not valid HTTP/1.1
  PROXY_ERROR = 11,        // the proxy refused the tunnel
  STATE_ERROR = 12,        // an operation in a state that does not allow it
  INVALID_REQUEST = 13,    // named, never reported
  INVALID_URL = 14,        // the URL did not parse
};

struct IOResult {
  int32_t code = OK;
  std::string message;  // empty unless the failing layer has something to say
};

// "OK", "RESOLVE_ERROR", ...; "unknown error <n>" outside the table.
std::string ioResultName(int32_t code);

struct RequestOptions {
  uint64_t maxResponseBytes = 0;  // 0 = no limit
  int32_t timeoutSeconds = 0;     // 0 = none
  int32_t addressFamilies = 2;    // 0 IPv4 only, 1 IPv6 only, 2 both
  uint16_t proxyPort = 8080;
  bool keepAlive = false;
  std::string userAgent = "KorvHttp/1.1";  // empty: no User-Agent header
  std::string proxyHost;                   // empty: no proxy
};

struct Response {
  int32_t error = OK;
  std::string errorMessage;
  int32_t status = 0;  // 0 when no response was read
  std::string statusText;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // A repeated name gets ", " and the new value appended.
  void addHeader(const std::string& name, const std::string& value);
};

// The pool's key. Plain connections to one proxy serve any target; a TLS
// connection (direct or tunnelled) serves only its own target.
struct ConnectionIdentifier {
  std::string connectHost;
  std::string targetHost;
  uint16_t connectPort = 0;
  uint16_t targetPort = 0;
  bool tls = false;

  bool operator<(const ConnectionIdentifier& other) const;
  bool operator==(const ConnectionIdentifier& other) const { return !(*this < other) && !(other < *this); }
};

}  // namespace http
