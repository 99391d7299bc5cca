#pragma once
// Edits of one virtual server's settings: serveredit with its checks (the
// read-only properties, the invoker's rights and value rules, the values kept
// outside the property rows) and what an applied edit changes beyond the
// properties (flood counters, default groups), plus the group lists a
// joining client is sent. The value rules shared with the creation of a
// server are free functions in client_serveredit.h.
//
// Owned by its VirtualServer, which outlives it; holds no state of its own.
// Every operation takes the server's ServerLock itself (nested when the
// caller holds it). Calls the owner's permission manager, delivery and flood
// settings, the admission (enforceMaxClients), the channels
// (updateForcedSilence), the clients (clientUpdate and the group updates)
// and the groups (the group lists) through the owner.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "common/filetransfer/bandwidth_limit.h"
#include "common/ids/result_code.h"

class Variables;
class VirtualServer;

// How ServerSettings::serverEdit takes an edit.
struct ServerEditOptions {
  bool passwordPrehashed = false;  // a virtualserver_password in it is client-hashed (a voice client's)
  bool internal = false;           // may also change the properties only the server sets
  // The voice ports other running servers of the instance are bound to: a
  // virtualserver_port among them is refused with ERROR_port_already_in_use.
  const std::set<uint16_t>* portsInUse = nullptr;
};

class ServerSettings {
 public:
  explicit ServerSettings(VirtualServer& server) : m_Server(server) {}
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

  // --- server edits (client_serveredit.cpp) ----------------------------------
  // serveredit and the server's own edits (invoker 0).
  ResultCode serverEdit(uint16_t invokerId, std::string_view parameters, ServerEditOptions options = {});
  // ERROR_invalid_parameter when the set changes a read-only (or, unless internal, a
  // server-only) property.
  static ResultCode checkReadOnlyServerProperties(const Variables& set, bool internal);

  // --- server edit gate (server_edit_gate.cpp) -------------------------------
  // The steps of serverEdit beyond the property rows; callers hold the lock.
  // The permission each changed property needs (a refusal naming the first
  // one missing), reserved slots within the max
  // clients (ERROR_invalid_parameter), the priority-speaker dimm factor within -40..0 (ERROR_invalid_parameter)
  // and default groups that are regular groups (ERROR_invalid_group_id). ERROR_invalid_clientid for an invoker
  // that is not online.
  ResultCode checkServerEditRights(uint16_t invokerId, const Variables& set);
  // Writes a changed port, autostart flag and machine id into the server's
  // row: part of the edit's transaction, once the whole edit passed its
  // checks.
  ResultCode storeServerRowValues(const Variables& set);
  // The file-transfer service's limits of this server after the edit, when
  // it changes them (ERROR_invalid_server_connection_handler_id when the service does not know this server);
  // applied with applyBandwidthLimits once the edit is stored.
  ResultCode bandwidthLimitsOf(const Variables& set, std::optional<bandwidth::Pair>& changed);
  void applyBandwidthLimits(const bandwidth::Pair& limits);
  // A new default server or channel group stops being permanent (its
  // members are not stored): part of the edit's transaction.
  ResultCode storeNewDefaultGroups(const Variables& set);

  // --- settings effects (server_settings_effects.cpp) -------------------
  // At join: the channel-group and server-group lists, the client's needed
  // permissions, then the forced silence of its channel.
  void sendGroupLists(uint16_t clientId);
  // After an applied serveredit: new anti-flood values reconfigure the
  // counters; a new default channel group takes over the online members of
  // the old one, a new default server group is announced to the clients
  // whose only group it is; each logged with virtualserver_log_permissions.
  // Failures of single clients are logged; the result is always 0.
  void applyServerSettings(uint16_t invokerId, const Variables& changed);

 private:
  VirtualServer& m_Server;
};
