/*
 * Holds one process-wide factory; setting it again replaces the former one.
 */
#include "server/manager/query_service.h"

namespace {
QueryServiceFactory g_factory;
}  // namespace

void setQueryServiceFactory(QueryServiceFactory factory) { g_factory = std::move(factory); }

const QueryServiceFactory& queryServiceFactory() { return g_factory; }
