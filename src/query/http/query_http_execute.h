#pragma once
// Runs one parsed HTTP query request: checks the API key and the command's
// scope, maps the selector to a virtual server, and hands the command to the
// key owner's session on that server with the reply that will answer it.
// Every refusal is answered with an error reply.
//
// Threads: called on a query pool thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "query/http/http_query_request.h"

class Http_Query_Stream;
class Query_Manager;

void executeHttpQuery(const std::shared_ptr<Query_Manager>& manager, std::shared_ptr<Http_Query_Stream> stream,
                      const Http_Query_Request& request);

struct Http_Query_Refusal {
  uint32_t code;
  const char* extra;
};

// Why a request's API key is refused (missing, unknown, or no HTTP services
// to ask); none for a key the server knows. Needs only the request's head.
std::optional<Http_Query_Refusal> checkHttpQueryKey(Query_Manager& manager, const std::string& apiKey);
