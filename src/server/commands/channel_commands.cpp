// The channel commands: channelcreate, channeledit, channeldelete and
// channelmove hand their parameters to the channel operations of the
// server; channelsubscribe, channelunsubscribe and their -all forms (voice
// clients only) too; channellist, channelinfo and channelfind build their
// answers here from the tree, under the server lock, so one answer shows
// one state of the tree.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/parameter_parser.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "server/commands/client_command_support.h"
#include "server/commands/client_permission_hints.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using namespace channel_prop;

// Serves each command on a server that onSelectedServer has already resolved. Handlers that change
// channels parse ids and options and return the operation's result code. The three queries check
// the invoker's right, then hold a ServerLock while they read the tree and append to a
// CommandBuilder, and send that reply once the lock is released. Client counts join two sources,
// voice clients from the tree and ServerQuery sessions from querySessionCounts(), so a total needs
// both.
constexpr uint32_t kNeverShown = 0x200;

// The first record of a command, whose channel properties the changing
// commands take; an empty text for a command without parameters.
std::string firstRecordText(const ParameterParser& command) {
  // Only the text before the first | separator is taken, copied because the record parsers end
  // with this function.
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  return first != nullptr ? std::string(first->getText()) : std::string();
}

// An optional number, looked up from the start of the line: `fallback` when
// absent, ERROR_convert_error when it does not convert.
template <typename T>
ResultCode readOptional(ParameterParser& command, const char* name, T fallback, T& value,
                        T (ParameterReader::*get)(std::string_view)) {
  // `get` names the reader method that matches T, so the number's range is the type's: force is
  // read as 16 bits, split as signed 32. A missing name triggers no read, so the fallback comes
  // back without an error.
  ParameterReader read(command);
  value = read.has(name) ? (read.*get)(name) : fallback;
  return read.error();
}

ResultCode cmdChannelCreate(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase& receive) {
  uint64_t parentId = 0;
  if (const ResultCode error = readOptional<uint64_t>(command, "cpid", 0, parentId, &ParameterReader::u64);
      error != ERROR_ok)
    return error;
  uint64_t channelId = 0;
  return server.channels().channelCreate(parentId, firstRecordText(command), invoker.clientId,
                                         receive.isVoiceConnection(), channelId);
}

ResultCode cmdChannelEdit(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase& receive) {
  ParameterReader read(command);
  const uint64_t channelId = read.u64("cid");
  if (read.error() != ERROR_ok) return read.error();
  // Any nonzero value switches off the edit notification; absent means 0, so the notification
  // stays on.
  int32_t split = 0;
  if (const ResultCode error = readOptional<int32_t>(command, "split", 0, split, &ParameterReader::i32);
      error != ERROR_ok)
    return error;
  // A password from a voice client counts as already hashed, one from ServerQuery does not, so the
  // flag follows the connection type.
  return server.channels().channelEdit(channelId, firstRecordText(command), invoker.clientId,
                                       {.passwordPrehashed = receive.isVoiceConnection(), .noEditNotify = split != 0});
}

ResultCode cmdChannelDelete(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase&) {
  ParameterReader read(command);
  const uint64_t channelId = read.u64("cid");
  if (read.error() != ERROR_ok) return read.error();
  // Any nonzero number counts as forced; without the parameter the delete is unforced, and
  // channelDelete decides what that permits.
  uint16_t force = 0;
  if (const ResultCode error = readOptional<uint16_t>(command, "force", 0, force, &ParameterReader::u16);
      error != ERROR_ok)
    return error;
  return server.channels().channelDelete(channelId, invoker.clientId, force != 0);
}

// Needs both cid and cpid, in either order, since each has its own reader: cid=7 cpid=3 and cpid=3
// cid=7 ask for the same move. A missing order is passed on as 0.
ResultCode cmdChannelMove(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase&) {
  // Each looked up from the start of the line.
  ParameterReader readChannel(command);
  const uint64_t channelId = readChannel.u64("cid");
  if (readChannel.error() != ERROR_ok) return readChannel.error();
  ParameterReader readParent(command);
  const uint64_t parentId = readParent.u64("cpid");
  if (readParent.error() != ERROR_ok) return readParent.error();
  uint64_t order = 0;
  if (const ResultCode error = readOptional<uint64_t>(command, "order", 0, order, &ParameterReader::u64);
      error != ERROR_ok)
    return error;
  return server.channels().channelMove(channelId, parentId, order, invoker.clientId);
}

ResultCode cmdChannelGetDescription(ServerParser&, VirtualServer& server, ParameterParser& command,
                                    CommandInvoker& invoker, TransmissionReceiveBase&) {
  ParameterReader read(command);
  const uint64_t channelId = read.u64("cid");
  if (read.error() != ERROR_ok) return read.error();
  return server.channelGetDescription(invoker.clientId, channelId);
}

// One id that does not convert ends the command before any channel is subscribed, as the whole
// list is read first.
ResultCode cmdChannelSubscribe(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                               TransmissionReceiveBase&) {
  std::vector<uint64_t> channelIds;
  if (const ResultCode error = readDatabaseIds(command, "cid", channelIds); error != ERROR_ok) return error;
  return server.channels().channelSubscribe(invoker.clientId, channelIds);
}

ResultCode cmdChannelSubscribeAll(ServerParser&, VirtualServer& server, ParameterParser&, CommandInvoker& invoker,
                                  TransmissionReceiveBase&) {
  return server.channels().channelSubscribeAll(invoker.clientId);
}

// The unsubscribing is handed over as a callback, so channelUnsubscribeKeepingHints decides when
// it runs and gets the same channel ids for the client's permission hints. The lambda captures by
// reference, so it must run before this function returns.
ResultCode cmdChannelUnsubscribe(ServerParser&, VirtualServer& server, ParameterParser& command,
                                 CommandInvoker& invoker, TransmissionReceiveBase&) {
  std::vector<uint64_t> channelIds;
  if (const ResultCode error = readDatabaseIds(command, "cid", channelIds); error != ERROR_ok) return error;
  const uint16_t clientId = invoker.clientId;
  return channelUnsubscribeKeepingHints(server, clientId, channelIds,
                                        [&] { return server.channels().channelUnsubscribe(clientId, channelIds); });
}

// Takes the ids of all channels under a short lock, because the hint helper needs a list while
// channelUnsubscribeAll takes none. The inner block releases the lock before the helper runs; a
// server without a tree gives an empty list, which is still handed on.
ResultCode cmdChannelUnsubscribeAll(ServerParser&, VirtualServer& server, ParameterParser&, CommandInvoker& invoker,
                                    TransmissionReceiveBase&) {
  const uint16_t clientId = invoker.clientId;
  std::vector<uint64_t> channelIds;
  {
    VirtualServerBase::ServerLock lock(server);
    if (ChanClients* tree = server.chanClients()) tree->getChannelIDList(channelIds);
  }
  return channelUnsubscribeKeepingHints(server, clientId, channelIds,
                                        [&] { return server.channels().channelUnsubscribeAll(clientId); });
}

// A permission of the invoker on the server, or in a channel.
int32_t invokerValue(ServerParser& parser, VirtualServer& server, CommandInvoker& invoker,
                     TransmissionReceiveBase& receive, PermissionId permission,
                     std::optional<uint64_t> channelId = {}) {
  // Both the client id and the instance database id go along. An empty channelId asks for the
  // server-wide value. Callers compare b_ permissions with 0 and i_ permissions with another
  // value.
  return parser.clientPermissionValue(invoker.clientId, parser.getInstanceClientDbId(invoker, receive), &server,
                                      idOf(permission), channelId);
}

// ServerQuery sessions per channel (VirtualServer::querySessionCounts).
using SessionCounts = std::unordered_map<uint64_t, uint32_t>;

int64_t sessionsIn(const SessionCounts& sessions, uint64_t channelId) {
  const auto it = sessions.find(channelId);
  return it == sessions.end() ? 0 : it->second;
}

// Clients in a channel, voice clients and ServerQuery sessions.
int64_t clientsIn(const SessionCounts& sessions, const Channel& channel) {
  return static_cast<int64_t>(channel.getClients().size()) + sessionsIn(sessions, channel.getChannelID());
}

// Adds three parts: voice clients of the whole family, sessions in the channel itself and sessions
// in each subchannel. With 3 voice clients in the family, 1 session here and 1 in a subchannel the
// result is 5. The sum relies on getSubchannelIDs leaving out the channel's own id, or its
// sessions would count twice.
int64_t clientsInFamily(const SessionCounts& sessions, const Channel& channel) {
  std::vector<uint64_t> family;
  channel.getSubchannelIDs(family);
  int64_t count = static_cast<int64_t>(channel.getFamilyClientCount()) + sessionsIn(sessions, channel.getChannelID());
  for (uint64_t id : family) count += sessionsIn(sessions, id);
  return count;
}

// An m_emptySince of 0 gives -1. Otherwise milliseconds are cut to whole seconds: 12,999 ms gives
// 12. nowMs must come from the same clock and not be earlier, because the subtraction is unsigned.
int64_t secondsEmpty(const Channel& channel, uint64_t nowMs) {
  if (channel.m_emptySince == 0) return -1;
  return static_cast<int64_t>((nowMs - channel.m_emptySince) / 1000);
}

// Needed for values that can be -1, which an unsigned 64-bit field would print as
// 18,446,744,073,709,551,615.
void addSigned(CommandBuilder& builder, std::string_view key, int64_t value) {
  builder.addKeyValue(key, std::to_string(value), false);
}

void sendReply(VirtualServer& server, const CommandBuilder& reply, CommandInvoker& invoker) {
  server.sendCommandToClient(VirtualServerBase::makeCommandPacket(reply, invoker.clientId), NOTIFY_REPLY, 0);
}

// Walks the tree once under the lock and writes one record per channel. The option flags are read
// beforehand and add fields; cid, pid, order, name, client total and needed subscribe power are in
// each record.
ResultCode cmdChannelList(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                          CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  if (invokerValue(parser, server, invoker, receive, PermissionId::b_virtualserver_channel_list) == 0)
    return refusal(PermissionId::b_virtualserver_channel_list);
  const bool topic = command.hasParameter("-topic"), flags = command.hasParameter("-flags");
  const bool voice = command.hasParameter("-voice"), limits = command.hasParameter("-limits");
  const bool icon = command.hasParameter("-icon"), empty = command.hasParameter("-secondsempty");
  const bool banners = command.hasParameter("-banners");
  // A voice client gets the command word in front of the reply to tell what it answers; a
  // ServerQuery session gets bare records.
  CommandBuilder reply(receive.isVoiceConnection() ? "channellist" : "");
  {
    VirtualServerBase::ServerLock lock(server);
    ChanClients* tree = server.chanClients();
    if (tree == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;
    std::vector<uint64_t> ids;
    tree->getSubchannelIDs(ids);
    // One reading of the clock serves all channels, so their empty times are comparable; it is
    // skipped when -secondsempty is absent, as nothing uses it then.
    const uint64_t nowMs = empty ? steadyNowMs() : 0;
    const int32_t neededPermission = storedIdOf(PermissionId::i_channel_needed_subscribe_power);
    const SessionCounts sessions = server.querySessionCounts();
    bool first = true;
    for (uint64_t id : ids) {
      const Channel* channel = tree->getChannel(id);
      if (channel == nullptr) continue;
      // The separator goes in front of each record but the first. A null channel is skipped before
      // this point, so it leaves no empty record.
      if (!first) reply.nextRecord();
      first = false;
      const Channel* parent = channel->getParentChannel();
      const int32_t needed = server.permissionManager().getChannelPermission(id, neededPermission);
      // The client counts are hidden, not the channel: with a needed power of 75, an invoker with
      // 50 gets -1 as total_clients and total_clients_family, while 75 is enough to see them.
      const bool hidden =
          invokerValue(parser, server, invoker, receive, PermissionId::i_channel_subscribe_power, id) < needed;
      reply.addUInt64("cid", id);
      reply.addUInt64("pid", parent != nullptr ? parent->getChannelID() : 0);
      reply.addUInt64("channel_order", channel->getVariableAsUInt64(channel_order));
      reply.addKeyValue("channel_name", channel->getVariableAsString(channel_name), true);
      if (topic) reply.addKeyValue("channel_topic", channel->getVariableAsString(channel_topic), true);
      if (flags) {
        for (const uint64_t index : {uint64_t{channel_flag_default}, uint64_t{channel_flag_password},
                                     uint64_t{channel_flag_permanent}, uint64_t{channel_flag_semi_permanent}}) {
          reply.addKeyValue(channel->prototype().getName(index), channel->getVariableAsString(index), false);
        }
      }
      if (voice) {
        reply.addUInt("channel_codec", channel->getVariableAsUInt(channel_codec));
        reply.addUInt("channel_codec_quality", channel->getVariableAsUInt(channel_codec_quality));
        reply.addInt("channel_needed_talk_power", channel->getVariableAsInt(channel_needed_talk_power));
      }
      // Only the low 32 bits are printed: an id held as the 64-bit form of -2147483648 comes out
      // as 2147483648.
      if (icon) reply.addUInt("channel_icon_id", static_cast<uint32_t>(channel->getVariableAsUInt64(channel_icon_id)));
      if (empty) addSigned(reply, "seconds_empty", secondsEmpty(*channel, nowMs));
      if (limits) {
        addSigned(reply, "total_clients_family", hidden ? -1 : clientsInFamily(sessions, *channel));
        reply.addInt("channel_maxclients", channel->getVariableAsInt(channel_maxclients));
        reply.addInt("channel_maxfamilyclients", channel->getVariableAsInt(channel_maxfamilyclients));
      }
      addSigned(reply, "total_clients", hidden ? -1 : clientsIn(sessions, *channel));
      reply.addUShort("channel_needed_subscribe_power", static_cast<uint16_t>(needed));
      if (banners) {
        reply.addKeyValue("channel_banner_gfx_url", channel->getVariableAsString(channel_banner_gfx_url), true);
        reply.addInt("channel_banner_mode", channel->getVariableAsInt(channel_banner_mode));
      }
    }
  }
  sendReply(server, reply, invoker);
  return ERROR_ok;
}

// Lists the properties by walking the property table, so what appears depends on each item's flags
// rather than on a list kept here. The description and the icon id are the two exceptions handled
// by index.
ResultCode cmdChannelInfo(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                          CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  if (invokerValue(parser, server, invoker, receive, PermissionId::b_channel_info_view) == 0)
    return refusal(PermissionId::b_channel_info_view);
  ParameterReader read(command);
  const uint64_t channelId = read.u64("cid");
  if (read.error() != ERROR_ok) return read.error();
  CommandBuilder reply(receive.isVoiceConnection() ? "channelinfo" : "");
  {
    VirtualServerBase::ServerLock lock(server);
    ChanClients* tree = server.chanClients();
    const Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
    if (channel == nullptr) return ERROR_invalid_channelid;
    // Equal power is enough, so 0 against 0 shows the description. Both values are looked up for
    // this channel, not for the server as a whole.
    const bool description =
        invokerValue(parser, server, invoker, receive, PermissionId::i_channel_description_view_power, channelId) >=
        invokerValue(parser, server, invoker, receive, PermissionId::i_channel_needed_description_view_power,
                     channelId);
    const Channel* parent = channel->getParentChannel();
    reply.addUInt64("pid", parent != nullptr ? parent->getChannelID() : 0);
    const VariablesPrototype& table = channel->prototype();
    for (uint64_t index = 0; index < table.size(); ++index) {
      const uint32_t itemFlags = table.defaults()[index].flags;
      // An item with no flags at all is skipped as well. Flags of 0x201 contain the 0x200 bit and
      // are left out; 0x001 is printed.
      if (itemFlags == 0 || (itemFlags & kNeverShown) != 0) continue;
      // The key is left out altogether, not sent empty, so a client can tell a withheld
      // description from a blank one.
      if (index == channel_description && !description) continue;
      if (index == channel_icon_id) {
        reply.addUInt("channel_icon_id", static_cast<uint32_t>(channel->getVariableAsUInt64(channel_icon_id)));
        continue;
      }
      reply.addKeyValue(table.getName(index), channel->getVariableAsString(index), true);
    }
    addSigned(reply, "seconds_empty", secondsEmpty(*channel, steadyNowMs()));
  }
  sendReply(server, reply, invoker);
  return ERROR_ok;
}

// Scans all channel names for a partial match that ignores case: the pattern LOB finds Lobby. Both
// sides are lower-cased for the comparison, but the reply keeps the name's own spelling. No match
// and no tree both end in ERROR_invalid_channelid.
ResultCode cmdChannelFind(ServerParser& parser, VirtualServer& server, ParameterParser& command,
                          CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  if (parser.invokerPermission(&server, invoker, receive, idOf(PermissionId::b_virtualserver_channel_search)) == 0)
    return refusal(PermissionId::b_virtualserver_channel_search);
  ParameterReader read(command);
  const std::string pattern = toLowerString(read.text("pattern"));
  if (read.error() != ERROR_ok) return read.error();
  // An empty pattern would be found in each name and return the whole tree, so it is refused.
  if (pattern.empty()) return ERROR_missing_required_parameter;
  CommandBuilder reply(receive.isVoiceConnection() ? "channelfind" : "");
  bool found = false;
  {
    VirtualServerBase::ServerLock lock(server);
    ChanClients* tree = server.chanClients();
    if (tree == nullptr) return ERROR_invalid_channelid;  // no channel tree: nothing to find
    std::vector<uint64_t> ids;
    tree->getSubchannelIDs(ids);
    for (uint64_t id : ids) {
      const std::string name = tree->getChannel(id)->getVariableAsString(channel_name);
      if (toLowerString(name).find(pattern) == std::string::npos) continue;
      if (found) reply.nextRecord();
      found = true;
      reply.addUInt64("cid", id);
      reply.addKeyValue("channel_name", name, true);
    }
  }
  if (!found) return ERROR_invalid_channelid;
  sendReply(server, reply, invoker);
  return ERROR_ok;
}

}  // namespace

void registerChannelCommands(ServerParser& parser) {
  parser.setCommandHandler("channelcreate", onSelectedServer(cmdChannelCreate));
  parser.setCommandHandler("channeledit", onSelectedServer(cmdChannelEdit));
  parser.setCommandHandler("channeldelete", onSelectedServer(cmdChannelDelete));
  parser.setCommandHandler("channelmove", onSelectedServer(cmdChannelMove));
  // The true limits a command to voice clients; the entries without it serve ServerQuery sessions
  // too.
  parser.setCommandHandler("channelgetdescription", onSelectedServer(cmdChannelGetDescription, true));
  parser.setCommandHandler("channelsubscribe", onSelectedServer(cmdChannelSubscribe, true));
  parser.setCommandHandler("channelsubscribeall", onSelectedServer(cmdChannelSubscribeAll, true));
  parser.setCommandHandler("channelunsubscribe", onSelectedServer(cmdChannelUnsubscribe, true));
  parser.setCommandHandler("channelunsubscribeall", onSelectedServer(cmdChannelUnsubscribeAll, true));
  parser.setCommandHandler("channellist", onSelectedServer(cmdChannelList));
  parser.setCommandHandler("channelinfo", onSelectedServer(cmdChannelInfo));
  parser.setCommandHandler("channelfind", onSelectedServer(cmdChannelFind));
}
