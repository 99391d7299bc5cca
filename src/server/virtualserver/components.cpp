// Making and ending a virtual server with its components (their types are
// complete only here, so one change to a component rebuilds this file, not
// every user of the server).

#include "server/virtualserver/virtualserver_kl3.h"

#include "server/integrations/integration_manager.h"
#include "server/virtualserver/integrations/server_integration_host.h"

#include "server/permissions/permission_manager.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/settings/server_settings.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver/files/server_files.h"
#include "server/virtualserver/housekeeping/server_housekeeping.h"

// Takes the flood clock from the caller, so the time source can be replaced. The clock is moved
// into m_FloodClock and AntiFlood is built from that member, not from the emptied parameter;
// m_FloodClock must therefore stay declared before m_AntiFlood in the class.
VirtualServer::VirtualServer(uint64_t serverId, boost::asio::io_context& io, AntiFlood::Clock floodClock)
    : VirtualServerBase(serverId, io),
      m_FloodClock(std::move(floodClock)),
      m_Permissions(std::make_unique<PermissionManager>(serverId)),
      m_AntiFlood(std::make_unique<AntiFlood>(m_FloodClock)) {
  makeComponents();
  applyAntiFloodSettings();
}

// Here the clock is fixed to AntiFlood::steadyNanoseconds, and the packet handler's ownership
// passes to the base class.
VirtualServer::VirtualServer(boost::asio::io_context& io, uint64_t serverId, const Variables& properties,
                             ServerServices* manager, uint32_t voicePort,
                             std::unique_ptr<VirtualServerPacketHandler> packetHandler)
    : VirtualServerBase(io, serverId, properties, manager, voicePort, std::move(packetHandler)),
      m_FloodClock(AntiFlood::steadyNanoseconds),
      m_Permissions(std::make_unique<PermissionManager>(serverId)),
      m_AntiFlood(std::make_unique<AntiFlood>(m_FloodClock)) {
  makeComponents();
  applyAntiFloodSettings();
}

// Runs inside the constructors: the base, the permission manager and the flood guard exist, but
// components further down are not set yet. A component's constructor may keep the server
// reference, as ClientOperations does, but must not reach for a later component through it.
void VirtualServer::makeComponents() {
  m_ServerRecords = std::make_unique<ServerRecords>(*this);
  m_GroupOperations = std::make_unique<GroupOperations>(*this);
  m_PermissionOperations = std::make_unique<PermissionOperations>(*this);
  m_ChannelOperations = std::make_unique<ChannelOperations>(*this);
  m_ClientAdmission = std::make_unique<ClientAdmission>(*this);
  m_ActionGates = std::make_unique<ActionGates>(*this);
  m_ClientMoves = std::make_unique<ClientMoves>(*this);
  // Uses the integrations and files made below, but only once its operations are called.
  m_ClientOperations = std::make_unique<ClientOperations>(*this);
  m_ServerIntegrations = std::make_unique<ServerIntegrations>(*this);
  m_ServerSettings = std::make_unique<ServerSettings>(*this);
  m_ServerTraffic = std::make_unique<ServerTraffic>(*this);
  m_ServerFiles = std::make_unique<ServerFiles>(*this);
  m_ServerHousekeeping = std::make_unique<ServerHousekeeping>(*this);
}

// Defaulted here and not in the header, because destroying a std::unique_ptr needs the complete
// component type. Members go in reverse order of their declaration in the class, whatever order
// makeComponents uses.
VirtualServer::~VirtualServer() = default;
