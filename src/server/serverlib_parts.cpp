#include "server/serverlib_parts.h"

namespace {

ServerLibPartFactories defaultFactories() {
  ServerLibPartFactories factories;
  // No UDP server yet: voice ports are not opened.
  factories.makeUdpServer = [](uint64_t, const KL3ServerCallbacks&) {
    return std::unique_ptr<ServerLibUdpPart>();
  };
  // No virtual server manager yet: no virtual servers, no ServerQuery.
  factories.makeManager = [](ServerLibUdpPart*, const KL3ServerCallbacks&, const Cryptlib&,
                             uint32_t& result) {
    result = 0;
    return std::unique_ptr<ServerLibManagerPart>();
  };
  return factories;
}

ServerLibPartFactories g_factories = defaultFactories();

}  // namespace

ServerLibPartFactories& serverLibPartFactories() { return g_factories; }

void resetServerLibPartFactories() { g_factories = defaultFactories(); }
