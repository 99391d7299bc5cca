#pragma once
// Command packets made from a command builder, and the notifycliententerview
// line many operations send. No state: VirtualServerBase inherits them, so
// they keep being called as VirtualServerBase::makeCommandPacket and so on.

#include <cstdint>
#include <memory>
#include <string_view>

class CommandBuilder;
class OutgoingCommandPacket;
class OutgoingCommandLowPacket;

class CommandPackets {
 public:
  // The builder's text as a command packet to the client; none for an empty
  // builder.
  static std::unique_ptr<OutgoingCommandPacket> makeCommandPacket(const CommandBuilder& builder, uint16_t clientId);
  static std::unique_ptr<OutgoingCommandLowPacket> makeCommandLowPacket(const CommandBuilder& builder,
                                                                        uint16_t clientId);
  // notifycliententerview with the channels, the reason, and the extra
  // fields and client line as they are; an empty client line leaves the
  // builder empty, so nothing is sent from it.
  static void buildClientEnterView(CommandBuilder& builder, uint64_t fromChannelId, uint64_t toChannelId,
                                   uint16_t reasonId, std::string_view extraFields, std::string_view clientLine);
};
