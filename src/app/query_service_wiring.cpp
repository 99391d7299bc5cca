/*
 * Connects the server library's QueryService interface to Query_Manager. The installed factory
 * builds a manager from the settings it is handed and wraps it in an adapter, which forwards each
 * call unchanged.
 */
#include "app/query_service_wiring.h"

#include <memory>
#include <utility>

#include "query/query_manager.h"
#include "server/manager/query_service.h"

namespace {

class QueryManagerService : public QueryService {
 public:
  explicit QueryManagerService(std::shared_ptr<Query_Manager> manager) : m_Manager(std::move(manager)) {}
  void open() override { m_Manager->open(); }
  void acceptConnections() override { m_Manager->acceptConnections(); }
  void stop() override { m_Manager->stop(); }
  std::vector<std::string> getBindings() override { return m_Manager->getBindings(); }
  void reloadFiles() override { m_Manager->reloadFiles(); }

 private:
  // Shared ownership keeps the manager alive for at least as long as this adapter.
  std::shared_ptr<Query_Manager> m_Manager;
};

}  // namespace

void installQueryService() {
  setQueryServiceFactory([](SCBody& commands, QueryServiceSettings settings) -> std::shared_ptr<QueryService> {
    Query_Manager_Options options;
    // The settings arrive by value, so their members can be moved out; poolSize is not among those
    // moved and is still read below.
    options.storedQueryBindings = std::move(settings.storedQueryBindings);
    options.httpServices = std::move(settings.httpServices);
    options.promptServices = std::move(settings.promptServices);
    return std::make_shared<QueryManagerService>(
        Query_Manager::create(commands, settings.poolSize, std::move(options)));
  });
}
