/*
 * Turns start parameters into the set of query protocols to run and the bind settings of one
 * listener. Parsing reads the parameter on each call, while the enabled check works from one
 * cached result, so a later change of the parameter does not reach it.
 */
#include "query/query_protocols.h"

#include "common/multipurposesingleton.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"

std::set<Query_Protocol_Type> parseQueryProtocols() {
  const std::string value =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::query_protocols);
  std::set<Query_Protocol_Type> protocols;
  // For "raw, SSH, foo" the set gets raw and ssh, and foo is logged in its own spelling.
  for (const std::string& word : splitAndTrim(value, ',', " ")) {
    const std::string lower = toLowerString(word);
    if (lower == "raw") {
      protocols.insert(Query_Protocol_Type::raw);
    } else if (lower == "ssh") {
      protocols.insert(Query_Protocol_Type::ssh);
    } else if (lower == "http") {
      protocols.insert(Query_Protocol_Type::http);
    } else if (lower == "https") {
      protocols.insert(Query_Protocol_Type::https);
    } else {
      logMessage("invalid value '" + word + "' in query_protocols.", LOG_ERROR, "Query", 0);
    }
  }
  return protocols;
}

bool queryProtocolEnabled(Query_Protocol_Type type) {
  // A local static is initialised under the language's own guard, so concurrent first calls parse
  // once.
  static const std::set<Query_Protocol_Type> enabled = parseQueryProtocols();
  return enabled.count(type) != 0;
}

QueryListenerConfig queryListenerConfig(uint64_t addressParameter, uint64_t portParameter,
                                        const std::vector<std::string>& storedBindings) {
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  QueryListenerConfig config;
  // A list set by parameter replaces the stored bindings; the two are not merged.
  if (parameters.isVariableChanged(addressParameter)) {
    config.addresses = splitAndTrim(parameters.getVariableAsString(addressParameter), ',', " ");
  } else {
    config.addresses = storedBindings;
  }
  config.port = parameters.getVariableAsInt(portParameter);
  return config;
}
