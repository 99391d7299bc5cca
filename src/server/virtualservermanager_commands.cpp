// Installs the ServerQuery handlers into the manager's dispatcher, with the
// parts of the instance they reach: the API-key store, the addresses the
// voice sockets, query listeners and file-transfer listeners bound, the wall
// clock and the process stop request.

#include "common/filetransfer/file_manager.h"
#include "common/multipurposesingleton.h"
#include "common/net/udp_server.h"
#include "query/query_manager.h"
#include "server/commands/register_query_commands.h"
#include "server/query_api_key.h"
#include "server/query_api_key_manager.h"
#include "server/serverparser.h"
#include "server/virtualservermanager.h"

void registerManagerQueryCommands(VirtualServerManager& manager) {
  ServerParser* parser = manager.parser();
  if (parser == nullptr) return;

  QueryCommandServices services;
  services.apiKeys = manager.apiKeys().get();
  // The lists are read when asked: the listeners open after this runs.
  // The handlers go with the parser, which the manager drops before itself.
  services.voiceBindings = [&manager] {
    UDPServer* udp = manager.udpServer();
    return udp != nullptr ? udp->getBindings() : std::vector<std::string>{};
  };
  services.queryBindings = [&manager] {
    std::shared_ptr<Query_Manager> queries = manager.queryManager();
    return queries ? queries->getBindings() : std::vector<std::string>{};
  };
  services.fileTransferBindings = [&manager] {
    filetransfer::FileManager* files = manager.fileManager();
    return files != nullptr ? files->getListenEndpoints() : std::vector<std::string>{};
  };
  services.nowTicks = apiKeyNowTicks;
  // The host's stop request runs on a worker after a short wait, so the
  // answer to serverprocessstop still reaches its session.
  services.requestProcessStop = [] { MultiPurposeSingleton::instance().startWorker(); };
  registerQueryCommands(*parser, services);
}
