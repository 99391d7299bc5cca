// Moving clients between channels: for the clientmove command, a client
// switching channels itself, channel kicks and the server's own moves.
//
// Every client that sees one of the channels involved is told in the form
// that fits what it saw before: one that saw both channels gets a move, one
// that saw only the target an enter, one that saw only the source a leave.
// Voice clients live in the channel tree; ServerQuery sessions sit in the
// online table with only a channel id, and are moved there.

#include <map>
#include <string>
#include <vector>

#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/clients/query_client_list_line.h"
#include "server/virtualserver/base/server_event_listeners.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr uint16_t kReasonMovedByOther = 1;
constexpr uint16_t kReasonSubscription = 2;

// The three texts for the clients that leave one source channel in one move.
struct MoveTexts {
  MoveTexts(uint64_t sourceId, uint64_t targetId, uint16_t reasonId, const std::string& extra)
      : enter("notifycliententerview"), leave("notifyclientleftview"), moved("notifyclientmoved") {
    enter.addUInt64("cfid", sourceId);
    enter.addUInt64("ctid", targetId);
    enter.addUShort("reasonid", reasonId);
    enter.addToken(extra);
    leave.addUInt64("cfid", sourceId);
    leave.addUInt64("ctid", targetId);
    leave.addUShort("reasonid", reasonId);
    leave.addToken(extra);
    moved.addUInt64("ctid", targetId);
    moved.addUShort("reasonid", reasonId);
    moved.addToken(extra);
  }
  void add(uint16_t clientId, const std::string& listLine) {
    if (records++ != 0) {
      enter.nextRecord();
      leave.nextRecord();
      moved.nextRecord();
    }
    enter.addToken(listLine);
    leave.addUShort("clid", clientId);
    moved.addUShort("clid", clientId);
  }

  CommandBuilder enter;
  CommandBuilder leave;
  CommandBuilder moved;
  size_t records = 0;
};

bool subscribedTo(const Channel* channel, uint16_t clientId) {
  return channel != nullptr && channel->isSubscribed(clientId);
}

}  // namespace

ResultCode ClientMoves::clientMove(uint16_t invokerId, uint64_t targetChannelId, const std::string& password,
                                   const std::vector<uint16_t>& clientIds, uint16_t reasonId,
                                   const std::string& extraText, const MoveOptions& options) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;

  std::string channelPassword = password;
  std::string invokerName = "Server";
  if (invokerId != 0) {
    ClientPlace invoker;
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    // Voice clients send the password hashed; a ServerQuery session types it.
    if (invoker.isQuery) channelPassword = sha1Base64(password);
    invokerName = m_Server.clientNickname(invokerId);
    m_Server.touchClient(invokerId);
  }
  std::vector<uint16_t> targets = clientIds;
  if (targets.empty()) {
    if (invokerId == 0) return ERROR_invalid_clientid;
    targets.push_back(invokerId);
  }
  Channel* target = tree->getChannel(targetChannelId);
  if (target == nullptr) return ERROR_invalid_channelid;

  std::string extra;
  if (reasonId != 0) {
    extra = extraText;
  } else if (!clientIds.empty()) {
    reasonId = kReasonMovedByOther;
    m_Server.addInvokerFields(extra, invokerId, invokerName);
  }

  // The checks, in list order; a move that fails them changes nothing.
  std::map<uint16_t, uint64_t> sources;  // client -> the channel it leaves
  for (uint16_t id : targets) {
    ResultCode error = ERROR_ok;
    ClientPlace place;
    if (!m_Server.findClientPlace(id, place)) {
      error = ERROR_invalid_clientid;
    } else {
      bool ignoreLimits = false;
      bool passwordRequired = true;
      const std::vector<uint16_t> named = clientIds.empty() ? std::vector<uint16_t>{} : std::vector<uint16_t>{id};
      error = m_Server.gates().canMoveClient(lock, invokerId, targetChannelId, named, options.force, ignoreLimits,
                                             passwordRequired);
      if (error == ERROR_ok && passwordRequired)
        error = m_Server.admission().checkChannelPassword(targetChannelId, channelPassword);
      if (error == ERROR_ok) {
        if (place.tree != nullptr) {
          error = tree->checkClientMove(id, targetChannelId, ignoreLimits);
        } else if (place.channelId == targetChannelId) {
          error = ERROR_already_member_of_channel;
        }
      }
    }
    if (error == ERROR_ok) {
      sources[id] = place.channelId;
    } else if (!options.continueOnError) {
      return error;
    }
  }

  const std::string targetLines = target->getClientListEntries();
  std::map<uint64_t, MoveTexts> texts;  // by source channel
  std::vector<uint16_t> moved;
  for (const auto& [id, sourceId] : sources) {
    std::string listLine;
    if (OnlineClient* session = m_Server.getClient(id)) {
      session->channelId = targetChannelId;
      // Its channel group and what follows from it as the new channel gives
      // them, shown in the line the new channel's viewers get.
      if (session->properties != nullptr)
        m_Server.permissions().assignRightsProperties(*session->properties, session->databaseId, targetChannelId);
      m_Server.markClientChanged(id);
      listLine = queryClientListLine(*session, id);
    } else {
      const bool wasSubscribed = target->isSubscribed(id);
      if (tree->moveClient(id, targetChannelId) != ERROR_ok) continue;
      if (!wasSubscribed) {
        CommandBuilder view;
        m_Server.buildClientEnterView(view, 0, targetChannelId, kReasonSubscription, "", targetLines);
        m_Server.sendCommandToClient(m_Server.makeCommandPacket(view, id), NOTIFY_VOICE_ONLY, targetChannelId);
      }
      listLine = tree->getClient(id)->getListEntry();
    }
    texts.try_emplace(sourceId, sourceId, targetChannelId, reasonId, extra).first->second.add(id, listLine);
    moved.push_back(id);
  }

  std::vector<uint16_t> targetViewers;
  target->getSubscriberIDs(targetViewers);
  for (const auto& [sourceId, text] : texts) {
    const Channel* source = tree->getChannel(sourceId);
    for (uint16_t viewer : targetViewers) {
      const CommandBuilder& line = subscribedTo(source, viewer) ? text.moved : text.enter;
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(line, viewer), NOTIFY_VOICE_ONLY, targetChannelId);
    }
  }

  std::map<uint64_t, CommandBuilder> forListeners;
  for (const auto& [sourceId, text] : texts) {
    const std::string line = text.moved.str();
    forListeners[sourceId].appendRaw(line.data(), line.size());
  }
  notifyServerEventListeners(m_Server, forListeners, targetChannelId);

  for (const auto& [sourceId, text] : texts) {
    const Channel* source = tree->getChannel(sourceId);
    if (source == nullptr) return ERROR_invalid_channelid;
    std::vector<uint16_t> viewers;
    source->getSubscriberIDs(viewers);
    for (uint16_t viewer : viewers) {
      if (!target->isSubscribed(viewer))
        m_Server.sendCommandToClient(m_Server.makeCommandPacket(text.leave, viewer), NOTIFY_VOICE_ONLY, sourceId);
    }
  }

  std::vector<std::pair<uint16_t, uint64_t>> movedFrom;
  for (uint16_t id : moved) movedFrom.emplace_back(id, sources[id]);
  recheckMovedClientSubscriptions(movedFrom);
  for (const auto& [sourceId, text] : texts) {
    // Refusals are logged inside; a channel gone meanwhile needs no removal.
    m_Server.channels().removeEmptyChannel(sourceId).ignore();
    m_Server.channels().updateForcedSilence(sourceId);
  }
  m_Server.channels().updateForcedSilence(targetChannelId);
  return ERROR_ok;
}
