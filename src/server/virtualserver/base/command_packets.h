#pragma once
// Command packets made from a command builder, and the notifycliententerview
// line many operations send. No state: VirtualServerBase inherits them, so
// they keep being called as VirtualServerBase::makeCommandPacket and so on.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class Channel;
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
  // The text buildClientEnterView makes (from channel 0, no extra fields)
  // with the client lines of every client in `channel`, written once into
  // the text instead of through a joined copy and a builder: a joiner's list
  // grows with the clients present. Empty for a channel without clients.
  static std::string channelEnterViewText(uint64_t toChannelId, uint16_t reasonId, const Channel& channel);

 private:
  // notifycliententerview's fields before the client lines.
  static void addClientEnterViewHead(CommandBuilder& builder, uint64_t fromChannelId, uint64_t toChannelId,
                                     uint16_t reasonId, std::string_view extraFields);
};
