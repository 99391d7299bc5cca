// The permission part of a server snapshot, and the clean-up of icon
// settings once an icon file is gone.

#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "server/permissions/permission_manager.h"

namespace {

// The section name, then the body the writer gives (its trailing "|"
// removed by str()), then the record separator.
template <typename Write>
void writeSection(CommandBuilder& builder, const char* name, Write write) {
  builder.addToken(name);
  // The body gets a builder of its own, so that str() can drop the last separator without touching
  // what the outer builder already holds.
  CommandBuilder body;
  write(body);
  const std::string text = body.str();
  // An empty store still gets its section name and separator; only the body token is left out.
  if (!text.empty()) builder.addToken(text);
  builder.nextRecord();
}

}  // namespace

// The sections come in the same order as the calls in readSnapshot, so a change of order here has
// to be made there too.
void PermissionManager::writeSnapshot(CommandBuilder& builder) const {
  writeSection(builder, "server_groups", [this](CommandBuilder& body) { m_serverGroups.writeSnapshot(body); });
  writeSection(builder, "channel_groups", [this](CommandBuilder& body) { m_channelGroups.writeSnapshot(body); });
  writeSection(builder, "client_flat", [this](CommandBuilder& body) { m_clientPerms.writeSnapshot(body); });
  writeSection(builder, "channel_flat", [this](CommandBuilder& body) { m_channelPerms.writeSnapshot(body); });
  writeSection(builder, "channel_client_flat",
               [this](CommandBuilder& body) { m_channelClientPerms.writeChannelClientSnapshot(body); });
}

ResultCode PermissionManager::readSnapshot(SnapshotPermissionReader& reader, PermFlatMgr::IdMap& channelMap,
                                           PermFlatMgr::IdMap& clientMap, std::map<uint64_t, uint64_t>& serverGroupMap,
                                           std::map<uint64_t, uint64_t>& channelGroupMap) {
  // The first failure stops the chain: the later sections are not read and its code is returned.
  // channelMap and clientMap serve several sections, while each group store has a group map of its
  // own.
  ResultCode code = m_serverGroups.readSnapshot(reader, channelMap, clientMap, serverGroupMap);
  if (code == ERROR_ok) code = m_channelGroups.readSnapshot(reader, channelMap, clientMap, channelGroupMap);
  if (code == ERROR_ok) code = m_clientPerms.readClientSnapshot(reader, clientMap);
  if (code == ERROR_ok) code = m_channelPerms.readChannelSnapshot(reader, channelMap);
  if (code == ERROR_ok) code = m_channelClientPerms.readChannelClientSnapshot(reader, channelMap, clientMap);
  return code;
}

// Fills the caller's set and returns a reference to that same set, so the result lives only as
// long as the argument. Old contents are cleared first.
std::set<uint64_t>& PermissionManager::removeIconIds(std::set<uint64_t>& clients, int32_t iconId) {
  clients.clear();
  const auto icon = storedIdOf(PermissionId::i_icon_id);
  for (const auto& [cldbid, unused] : m_clientPerms.findOwners(icon, iconId)) {
    const ResultCode code = m_clientPerms.delClientPerm(cldbid, icon);
    if (code != ERROR_ok)
      log("removing i_icon_id from cldbid: " + std::to_string(cldbid) + " failed with error: " + getErrorMessage(code),
          LOG_ERROR);
    // The client is added even when the removal failed, so the set names the clients found with
    // the icon, not those cleared. A client who also has it in two channels still appears once.
    clients.insert(cldbid);
  }
  for (const auto& [channelId, cldbid] : m_channelClientPerms.findOwners(icon, iconId)) {
    const ResultCode code = m_channelClientPerms.delChannelClientPerm(channelId, cldbid, icon);
    if (code != ERROR_ok)
      log("removing i_icon_id from cid: " + std::to_string(channelId) + ", cldbid: " + std::to_string(cldbid) +
              " failed with error: " + getErrorMessage(code),
          LOG_ERROR);
    clients.insert(cldbid);
  }
  return clients;
}
