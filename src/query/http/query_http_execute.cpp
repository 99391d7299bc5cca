/*
 * Takes a parsed request through its checks and ends in either an error reply or a command
 * submitted to a session. The order is key, command, scope, target server, session, and the first
 * check that fails answers the request. Whichever way it ends, the stream is handed on to the
 * reply, which writes to it and closes it. The key check stands alone so that the connection can
 * also run it before the body is read.
 */
#include "query/http/query_http_execute.h"

#include <boost/system/system_error.hpp>

#include "common/ids/error_codes.h"
#include "common/net/http_query_services.h"
#include "log/log.h"
#include "query/http/query_http_response.h"
#include "query/http/query_http_session.h"
#include "query/query_manager.h"

namespace {

using Refusal = Http_Query_Refusal;

// The virtual server the request addresses, or why it may not.
std::optional<Refusal> targetServer(Http_Query_Services& services, const Http_Query_Request& request,
                                    const Http_Query_Key& key, uint64_t& serverId) {
  switch (request.selector.kind) {
    case Http_Query_Selector::by_id:
      serverId = request.selector.serverId;
      break;
    case Http_Query_Selector::by_port:
      // A port must map to a server and that server must be online; an id is taken as given,
      // without either check.
      if (!services.serverByPort(request.selector.port, serverId)) {
        return Refusal{ERROR_invalid_parameter, "could not map requested port to server"};
      }
      if (!services.serverOnline(serverId)) {
        return Refusal{ERROR_invalid_parameter,
                       "could not map port to server (may be ambiguous), use virtual server id"};
      }
      break;
    case Http_Query_Selector::none:
      serverId = key.serverId;
      break;
  }
  // A key with server id 0 is not tied to one server. A key for server 3 passes with selector
  // none, which yields 3, but is refused when the request names server 5.
  if (key.serverId != 0 && key.serverId != serverId) {
    return Refusal{ERROR_invalid_apikey, "access to virtual server not allowed"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Http_Query_Refusal> checkHttpQueryKey(Query_Manager& manager, const std::string& apiKey) {
  Http_Query_Services* services = manager.httpServices();
  // Comes first because the key cannot be verified without the services, nor a command run without
  // the executor.
  if (services == nullptr || manager.httpExecutor() == nullptr) return Refusal{ERROR_not_implemented, ""};
  if (apiKey.empty()) return Refusal{ERROR_missing_apikey, "api key missing"};
  if (!services->verifyApiKey(apiKey)) return Refusal{ERROR_invalid_apikey, "invalid api key"};
  return std::nullopt;
}

void executeHttpQuery(const std::shared_ptr<Query_Manager>& manager, std::shared_ptr<Http_Query_Stream> stream,
                      const Http_Query_Request& request) {
  // Moves the stream away, so it may run only once; every use returns straight after it.
  auto refuse = [&](uint32_t code, const char* extra) {
    sendHttpQueryError(manager, std::move(stream), request.version, code, extra);
  };
  if (auto refusal = checkHttpQueryKey(*manager, request.apiKey)) return refuse(refusal->code, refusal->extra);
  Http_Query_Services* services = manager->httpServices();
  Query_Http_Executor* executor = manager->httpExecutor();
  // Asked again: the key may have gone while the body was read.
  const std::optional<Http_Query_Key> key = services->verifyApiKey(request.apiKey);
  if (!key) return refuse(ERROR_invalid_apikey, "invalid api key");
  // Asked only after the key holds, so a peer without a valid key is not told which commands
  // exist.
  if (!services->commandKnown(request.commandLine)) return refuse(ERROR_invalid_parameter, "unknown command");
  if (!services->commandAllowed(request.commandLine, key->scope)) {
    return refuse(ERROR_out_of_scope, "command not in api key scope");
  }
  uint64_t serverId = 0;
  if (auto refusal = targetServer(*services, request, *key, serverId)) return refuse(refusal->code, refusal->extra);
  std::shared_ptr<Query_Http_Session> session = executor->getSession(serverId, key->ownerClientDbId);
  if (!session) return refuse(ERROR_invalid_clientid, "unable to get session for user");
  // The reply's constructor throws when the stream's endpoints could not be read. The stream is
  // already given away by then, so the failure is logged and not answered.
  try {
    auto reply = std::make_shared<Query_Http_Response>(manager, std::move(stream), request.version);
    session->submitCommand(request.commandLine, std::move(reply));
  } catch (const boost::system::system_error& e) {
    logMessage(std::string("error while processing http command: ") + e.what(), LOG_ERROR, "", 0);
  }
}
