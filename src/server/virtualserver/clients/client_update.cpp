// A voice client's own property changes (clientupdate) and the server's own
// changes of a client's properties: checked, applied to the tree and told
// to every client that sees the client.

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/custom_file_helpers.h"
#include "common/text/command_builder.h"
#include "common/text/display_text.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "server/database/wrapper_support.h"
#include "common/filetransfer/file_manager.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/records/ban_manager.h"
#include "server/database/database_transaction.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/files/server_files.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using namespace client_prop;

constexpr uint32_t kListFlags = 0x22;

// What a client may change about itself; the server's own callers may also
// change the second list.
constexpr uint64_t kOwnProperties[] = {
    client_nickname,         client_input_muted,       client_output_muted,
    client_input_hardware,   client_output_hardware,   client_input_deactivated,
    client_meta_data,        client_is_recording,      client_away,
    client_away_message,     client_flag_avatar,       client_talk_request,
    client_talk_request_msg, client_nickname_phonetic, client_is_channel_commander,
    client_badges,           client_integrations,      client_active_integrations_info};
// Accepted only with `internal` set. An index in neither list is refused for the server's own
// callers too, so a new client property can't be changed through clientUpdate until it is listed
// here or above.
constexpr uint64_t kServerOnlyProperties[] = {client_channel_group_id,
                                              client_servergroups,
                                              client_talk_power,
                                              client_is_talker,
                                              client_is_priority_speaker,
                                              client_unread_messages,
                                              client_needed_serverquery_view_power,
                                              client_icon_id,
                                              client_country,
                                              client_mykorvalink_id,
                                              client_mykorvalink_avatar,
                                              client_signed_badges,
                                              client_channel_group_inherited_channel_id};

// N is deduced from the array, so a list can grow without a separate length to keep in step.
template <size_t N>
bool listed(const uint64_t (&list)[N], uint64_t index) {
  for (uint64_t entry : list)
    if (entry == index) return true;
  return false;
}

// Badge pieces "badges=..." carry signed badges only the server hands out.
std::string filterBadges(std::string_view badges) {
  std::string kept;
  // Splits at ':' and joins the kept pieces again: "a=1:badges=x:b=2" becomes "a=1:b=2". On the
  // last piece find() gives npos, min() turns that into the size, and begin = size + 1 ends the
  // loop. The `<=` makes a trailing ':' count as an empty last piece, so "a:" stays "a:"; an empty
  // input runs once and gives an empty string.
  for (size_t begin = 0; begin <= badges.size();) {
    const size_t end = std::min(badges.find(':', begin), badges.size());
    const std::string_view piece = badges.substr(begin, end - begin);
    if (!(piece.size() >= 7 && piece.substr(0, 7) == "badges=")) {
      if (!kept.empty()) kept += ':';
      kept += piece;
    }
    begin = end + 1;
  }
  return kept;
}

}  // namespace

// Parses the parameters into a sparse change set, checks and cleans that set, then applies it
// either to the tree with a database transaction (voice client) or to the session (ServerQuery
// client), and announces it to the channel's subscribers. The lock is held for the whole call, so
// the name found free and the channel pointer still hold when the edit is made. An error returns
// before the announcement.
ResultCode ClientOperations::clientUpdate(uint16_t clientId, std::string_view parameters, bool internal) {
  ServerLock lock(m_Server);
  Variables changes(clientPropertyPrototype());
  if (const ResultCode error = changes.setFromParameterString(parameters); error != ERROR_ok) return error;
  ClientPlace place;
  if (!m_Server.findClientPlace(clientId, place) || place.properties == nullptr) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  // A client in the tree knows its channel; a ServerQuery client only has a channel id, which is
  // looked up in the tree. Without a tree or a matching channel the update ends here, since the
  // talk power check and the announcement both need the channel.
  const Channel* channel = place.tree != nullptr ? place.tree->getChannel()
                           : tree != nullptr     ? tree->getChannel(place.channelId)
                                                 : nullptr;
  if (channel == nullptr) return ERROR_invalid_channelid;
  const Variables& current = *place.properties;

  // With a needed talk power of 50, a client with 75 may speak, and so may one with 0 that was
  // made talker. For such a client a new talk request, a request message or the talker flag is
  // refused, also for internal calls; clearing them (0, empty, false) still passes.
  const bool maySpeak = current.getVariableAsInt(client_talk_power) >=
                            channel->getVariableAsInt(channel_prop::channel_needed_talk_power) ||
                        current.getVariableAsBool(client_is_talker);
  // Every changed property is checked before the first one is acted on, so one property outside
  // the lists refuses the whole update.
  for (uint64_t index = 0; index < changes.itemCount(); ++index) {
    if (!changes.isVariableChanged(index)) continue;
    if (maySpeak && ((index == client_talk_request && changes.getVariableAsInt(index) != 0) ||
                     (index == client_talk_request_msg && !changes.getVariableAsString(index).empty()) ||
                     (index == client_is_talker && changes.getVariableAsBool(index)))) {
      return ERROR_invalid_parameter;
    }
    if (!listed(kOwnProperties, index) && !(internal && listed(kServerOnlyProperties, index)))
      return ERROR_invalid_parameter;
  }
  // The server's own changes don't touch the client. An update refused above never gets here,
  // while one refused by the later checks has already touched it.
  if (!internal) m_Server.touchClient(clientId);
  // A non-zero request is only a signal: client_talk_request=1 is replaced by the server's current
  // Unix time, so the client can't choose the value. 0 stays 0 and withdraws the request.
  if (changes.isVariableChanged(client_talk_request) && changes.getVariableAsInt(client_talk_request) != 0) {
    changes.setVariableAsUInt64(client_talk_request, static_cast<uint64_t>(std::time(nullptr)));
  }
  if (changes.isVariableChanged(client_badges))
    changes.setTextVariable(client_badges, filterBadges(changes.getVariableAsString(client_badges)));
  // The cleaned name is written back before the ban and uniqueness checks, so they judge the same
  // text that is later stored and announced.
  if (changes.isVariableChanged(client_nickname)) {
    std::string nickname = changes.getVariableAsString(client_nickname);
    // Malformed UTF-8 is left for the checks of the changed values, which
    // refuse it (ERROR_convert_error).
    checkDisplayText(nickname).ignore();
    trimDisplayText(nickname).ignore();
    changes.setTextVariable(client_nickname, nickname);
  }
  if (const ResultCode error = applyClientUpdate(lock, place, changes, internal); error != ERROR_ok) return error;
  // Names are unique across voice clients and ServerQuery sessions.
  if (changes.isVariableChanged(client_nickname) &&
      changes.getVariableAsString(client_nickname) != current.getVariableAsString(client_nickname) &&
      isNicknameTaken(changes.getVariableAsString(client_nickname)))
    return ERROR_nickname_is_already_in_use;
  if (place.tree != nullptr) {
    // The name row and the property rows as one transaction; the tree takes
    // the edit only once they are written.
    DatabaseTransaction transaction;
    ResultCode stored = transaction.opened();
    // A transaction that could not be opened skips the edit, and its error is returned by the next
    // line.
    if (stored.ok()) stored = tree->editClient(clientId, changes);
    if (stored.failed()) return stored;
    if ((stored = transaction.commit()).failed()) {
      logMessage(
          "client " + std::to_string(clientId) + " updated in memory, but storing it failed: " + stored.message(),
          LOG_ERROR, "VirtualServer", m_Server.getServerID());
      return stored;
    }
    // Waits for the commit, so nothing is derived from an integration list that could not be
    // stored. The list itself was already verified in applyClientUpdate.
    if (changes.isVariableChanged(client_active_integrations_info))
      m_Server.integrations().setClientIntegrations(clientId);
    place.tree->updateListEntry();
  } else {
    // A ServerQuery session is not in the tree, so editClient can't be used: the changed values
    // are checked here and go straight into the session's properties, with no transaction.
    if (const ResultCode error = Client::checkChangedVariables(changes); error != ERROR_ok) return error;
    // The session holds its name in a field of its own besides the property set. isNicknameTaken
    // compares that field, so leaving it behind would keep the old name taken and the new one
    // free.
    if (changes.isVariableChanged(client_nickname))
      place.session->nickname = changes.getVariableAsString(client_nickname);
    place.properties->applyChanges(changes);
  }

  m_Server.markClientChanged(clientId);
  CommandBuilder updated("notifyclientupdated");
  updated.addUShort("clid", clientId);
  // Built from the change set after its clean-up and not from the raw parameters, so viewers get
  // the nickname as it was trimmed.
  updated.addToken(changes.toParameterString(kListFlags, true));
  std::vector<uint16_t> viewers;
  channel->getSubscriberIDs(viewers);
  m_Server.sendCommandToClients(updated, viewers, NOTIFY_VOICE_ONLY, channel->getChannelID());
  return ERROR_ok;
}

// Does not leave out the client that asks: its own present name counts as taken. clientUpdate
// therefore compares the new name with the current one first, and a rename to the same name
// passes.
bool ClientOperations::isNicknameTaken(const std::string& nickname) {
  if (m_Server.chanClients() != nullptr && m_Server.chanClients()->isNicknameInUse(nickname)) return true;
  for (uint16_t id : m_Server.onlineClientIds())
    if (m_Server.getClient(id)->nickname == nickname) return true;
  return false;
}

// Stops at the first refusal and only reads `changes`; the caller applies them. The unnamed lock
// parameter is not used in the body, it shows that the caller holds the lock.
ResultCode ClientOperations::applyClientUpdate(ServerLock&, const ClientPlace& client, Variables& changes,
                                               bool internal) {
  const uint64_t channelId = client.channelId;
  // Resolved for the client's database id in its present channel; a value other than 0 counts as
  // held.
  const auto holds = [&](PermissionId permission) {
    return m_Server.permissions().resolveClientPermission(client.databaseId, channelId, idOf(permission)) != 0;
  };
  const bool avatarChanged = changes.isVariableChanged(client_flag_avatar);
  const std::string avatar = changes.getVariableAsString(client_flag_avatar);
  // A client can only name an avatar it uploaded; without a file service
  // there is nothing to look at.
  if (avatarChanged && !avatar.empty() && m_Server.manager() != nullptr &&
      m_Server.manager()->fileManager() != nullptr) {
    // The path comes from the client's unique id and not from the text of the flag, so only the
    // identity's own avatar file can satisfy the check. An empty flag, which takes the avatar off,
    // skips it.
    std::string virtualPath;
    std::string fullPath;
    if (const ResultCode error = m_Server.files().avatarFile(client.uniqueId, virtualPath, fullPath); error != ERROR_ok)
      return error;
    if (CustomFileHelpers::checkVirtualPath(virtualPath) != ERROR_ok) return ERROR_invalid_file_path;
    if (!CustomFileHelpers::isRegularFile(fullPath)) return ERROR_file_not_found;
  }
  // Any change of the flag needs the permission, turning it off included; internal calls are
  // exempt.
  if (changes.isVariableChanged(client_is_channel_commander) && !internal &&
      !holds(PermissionId::b_client_use_channel_commander)) {
    return refusal(PermissionId::b_client_use_channel_commander);
  }
  if (changes.isVariableChanged(client_nickname) && m_Server.records().bans() != nullptr &&
      !holds(PermissionId::b_client_ignore_bans)) {
    if (const ResultCode error = refuseBannedNickname(client, changes.getVariableAsString(client_nickname));
        error != ERROR_ok)
      return error;
  }
  // Only a new request needs the permission. Withdrawing one (0) is open to every client.
  if (changes.isVariableChanged(client_talk_request) && changes.getVariableAsInt(client_talk_request) != 0 &&
      !holds(PermissionId::b_client_request_talker)) {
    return refusal(PermissionId::b_client_request_talker);
  }
  // A new integration response list must hold for the client's own id
  // before any membership can follow from it.
  if (changes.isVariableChanged(client_active_integrations_info) &&
      !m_Server.integrations().verifyIntegrationResponse(
          changes.getVariableAsString(client_active_integrations_info),
          client.properties->getVariableAsString(client_mykorvalink_id))) {
    return ERROR_invalid_parameter;
  }
  // Comes after the checks above, so a refusal in this function leaves the identity's other
  // connections as they were.
  if (avatarChanged && client.tree != nullptr) shareAvatarFlag(*client.tree, avatar);
  return ERROR_ok;
}

// Ban id 0 means that no ban matched. A ServerQuery client gets the plain code back, while a voice
// client is sent the full error line here.
ResultCode ClientOperations::refuseBannedNickname(const ClientPlace& client, const std::string& nickname) {
  uint64_t banId = 0;
  m_Server.records().bans()->forEach([&](uint64_t id, BanItem& ban) {
    if (!ban.matchesName(nickname)) return false;
    banId = id;
    return true;
  });
  if (banId == 0) return ERROR_ok;
  if (client.isQuery) return ERROR_rename_failed_new_name_is_banned;
  const BanItem* ban = m_Server.records().bans()->findById(banId);
  if (ban == nullptr) return ERROR_invalid_ban_id;
  // A voice client learns why, in the same error line it gets for a
  // refused connection.
  CommandBuilder error("error");
  error.addUInt("id", ERROR_rename_failed_new_name_is_banned);
  error.addKeyValue("msg", getErrorMessage(ERROR_rename_failed_new_name_is_banned), true);
  error.addKeyValue("extra_msg", ban->banMessage(true, dbwrap::unixNow()), true);
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(error, client.clientId), NOTIFY_VOICE_ONLY, client.channelId);
  // Still a failure for clientUpdate, which stops and changes nothing on the client; answered()
  // marks that the error line has already gone out.
  return ResultCode::answered(ERROR_rename_failed_new_name_is_banned);
}

// Finds the connections by database id. If one identity is online as clients 5 and 9 and 5 changes
// its avatar, 5 is skipped, because clientUpdate applies and announces its own change, and 9 takes
// the flag here.
void ClientOperations::shareAvatarFlag(Client& client, const std::string& avatar) {
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return;
  std::vector<uint16_t> ids;
  tree->getClientIDsByDatabaseID(client.getDatabaseID(), ids);
  for (uint16_t id : ids) {
    Client* other = tree->getClient(id);
    if (other == nullptr || other == &client) continue;
    // Each connection may sit in a different channel, so the viewers are collected anew for each.
    // One without a channel has nobody to tell but still takes the flag below.
    if (Channel* channel = other->getChannel()) {
      CommandBuilder updated("notifyclientupdated");
      updated.addUShort("clid", id);
      updated.addKeyValue("client_flag_avatar", avatar, true);
      std::vector<uint16_t> viewers;
      channel->getSubscriberIDs(viewers);
      m_Server.sendCommandToClients(updated, viewers, NOTIFY_VOICE_ONLY, channel->getChannelID());
    }
    other->setTextVariable(client_flag_avatar, avatar);
    other->updateListEntry();
    m_Server.markClientChanged(id);
  }
}
