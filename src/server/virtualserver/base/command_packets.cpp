// Command packets made from a command builder, and the
// notifycliententerview line.

#include "server/virtualserver/base/command_packets.h"

#include <string>

#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"

// Works from its own copy of the text, so a caller can reset the builder and fill it again, as
// sendChannelList() does for each group of channels.
std::unique_ptr<OutgoingCommandPacket> CommandPackets::makeCommandPacket(const CommandBuilder& builder,
                                                                         uint16_t clientId) {
  const std::string text = builder.str();
  // sendCommandToClient() and sendCommandToClients() take a null packet as nothing to send, so
  // callers need no check of their own.
  if (text.empty()) return nullptr;
  return std::make_unique<OutgoingCommandPacket>(text, clientId);
}

std::unique_ptr<OutgoingCommandLowPacket> CommandPackets::makeCommandLowPacket(const CommandBuilder& builder,
                                                                               uint16_t clientId) {
  const std::string text = builder.str();
  if (text.empty()) return nullptr;
  return std::make_unique<OutgoingCommandLowPacket>(text, clientId);
}

void CommandPackets::buildClientEnterView(CommandBuilder& builder, uint64_t fromChannelId, uint64_t toChannelId,
                                          uint16_t reasonId, std::string_view extraFields,
                                          std::string_view clientLine) {
  // Cleared before the early return, so a reused builder cannot send its old content when there is
  // no client line.
  builder.clear();
  if (clientLine.empty()) return;
  builder.addToken("notifycliententerview");
  // Callers showing clients that did not come from another channel, such as notifyClientLogin(),
  // pass 0 here.
  builder.addUInt64("cfid", fromChannelId);
  builder.addUInt64("ctid", toChannelId);
  builder.addUShort("reasonid", reasonId);
  builder.addToken(extraFields);
  builder.addToken(clientLine);
}
