// The steps every channel change begins with: who acts, what the command
// asks, which channel it means.

#include <string>
#include <string_view>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/variables/variables.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Resolves the acting client first and then the change set or the channel, returning the first
// error before the caller changes anything. Id 0 stands for the server, passes without an online
// check and is named "Server". The lock isn't taken here: create, edit and delete already hold it,
// which keeps the returned tree and channel pointers usable.
ResultCode ChannelOperations::takeInvoker(uint16_t invokerId, std::string& invokerName) {
  invokerName = "Server";
  if (invokerId == 0) return ERROR_ok;
  if (!m_Server.isClientOnline(invokerId)) return ERROR_invalid_clientid;
  invokerName = m_Server.clientNickname(invokerId);
  m_Server.touchClient(invokerId);
  return ERROR_ok;
}

ResultCode ChannelOperations::takeInvokerAndChanges(uint16_t invokerId, std::string_view parameters,
                                                    std::string& invokerName, Variables& changes) {
  if (const ResultCode error = takeInvoker(invokerId, invokerName); error != ERROR_ok) return error;
  return changes.setFromParameterString(parameters);
}

ResultCode ChannelOperations::takeInvokerAndChannel(uint16_t invokerId, uint64_t channelId, std::string& invokerName,
                                                    ChanClients*& tree, const Channel*& channel) {
  tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;
  // The invoker is touched before the channel is looked up, so a command naming an unknown channel
  // still counts for that client.
  if (const ResultCode error = takeInvoker(invokerId, invokerName); error != ERROR_ok) return error;
  channel = tree->getChannel(channelId);
  return channel != nullptr ? ERROR_ok : ERROR_invalid_channelid;
}
