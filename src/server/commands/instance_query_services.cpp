/*
 * Fills the services with the API-key store as a plain pointer and three callbacks that ask the
 * manager anew on each call. A subsystem that isn't there at that moment gives an empty list.
 */
#include "server/commands/instance_query_services.h"

#include "common/filetransfer/file_manager.h"
#include "common/net/udp_server.h"
#include "server/manager/query_service.h"
#include "server/manager/virtualservermanager.h"

QueryCommandServices instanceQueryCommandServices(VirtualServerManager& manager) {
  QueryCommandServices services;
  services.apiKeys = manager.apiKeys().get();
  VirtualServerManager* owner = &manager;
  services.voiceBindings = [owner] {
    UDPServer* udp = owner->udpServer();
    return udp != nullptr ? udp->getBindings() : std::vector<std::string>{};
  };
  services.queryBindings = [owner] {
    // The shared pointer keeps the query service alive until its bindings have been read.
    std::shared_ptr<QueryService> query = owner->queryService();
    return query ? query->getBindings() : std::vector<std::string>{};
  };
  services.fileTransferBindings = [owner] {
    filetransfer::FileManager* files = owner->fileManager();
    return files != nullptr ? files->getListenEndpoints() : std::vector<std::string>{};
  };
  return services;
}
