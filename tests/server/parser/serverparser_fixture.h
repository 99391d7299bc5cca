#pragma once
// A real parser on a real manager and I/O context, with recording receive
// sides for a voice packet handler and for the query sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "common/multipurposesingleton.h"
#include "common/packet/incoming_packet.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/recording_receive.h"
#include "server/sqlite_schema_database.h"
#include "server/virtualserver/virtualserver_kl3.h"

class ServerParserTest : public ::testing::Test {
 protected:
  ServerParserTest() {
    auto& instance = MultiPurposeSingleton::instance();
    instance.instanceProperties().setVariableAsUInt64(instance_prop::serverinstance_serverquery_ban_time, 600);
    instance.instanceProperties().setVariableAsUInt64(instance_prop::serverinstance_guest_serverquery_group, 1);
    instance.startParameters().setVariableAsUInt(start_param::logquerytiminginterval, 0);
    instance.startParameters().setVariableAsBool(start_param::logquerycommands, false);
    // The gates are checked from no rights at all: each test grants the ones
    // it relies on, so the default set of a fresh database goes first.
    if (PluginDatabase* db = database.database()) {
      int32_t affected = 0;
      uint64_t insertId = 0;
      for (const char* table : {"perm_server_group", "perm_channel_groups"})
        EXPECT_EQ(
            db->db_exec(std::string("DELETE FROM ") + table + " WHERE server_id = 0;", "", affected, insertId, true),
            0u);
    }
    parser = std::make_unique<ServerParser>(manager, [this] { return banNow.load(); });
  }

  static std::unique_ptr<IncomingPacket> packet(const std::string& text, uint16_t clientId = 0, uint32_t flags = 0,
                                                const std::string& address = "127.0.0.1", uint16_t port = 5000,
                                                uint64_t connectionId = 42) {
    PeerEndpoint peer(boost::asio::ip::make_address(address), port);
    auto p = std::make_unique<IncomingPacket>(text, 0, peer, clientId);
    p->setCommandFlags(flags);
    p->setConnectionId(connectionId);
    return p;
  }

  // Sends one line and runs whatever it queued on a strand.
  void send(RecordingReceive& receive, const std::string& text, uint16_t clientId = 0, uint64_t serverId = 0,
            bool queryMarker = true, uint32_t flags = 0, const std::string& address = "127.0.0.1",
            uint16_t port = 5000) {
    parser->onCommandPacket(packet(text, clientId, flags, address, port), receive, serverId, queryMarker);
    io.restart();
    io.poll();
  }

  std::string lastLine(RecordingReceive& receive) {
    auto texts = receive.texts();
    return texts.empty() ? "<none>" : texts.back();
  }

  std::shared_ptr<VirtualServer> addServer(uint64_t id) {
    auto server = std::make_shared<VirtualServer>(id, io, [this] { return floodNow.load(); });
    manager.registerServer(server);
    return server;
  }

  void answerWith(const std::string& word, uint32_t code) {
    ASSERT_TRUE(
        parser->setCommandHandler(word, [code](ServerParser&, ParameterParser&, IncomingPacket&,
                                               TransmissionReceiveBase&, uint64_t, CommandReply&) { return code; }));
  }

  // First, so it outlives the parser's permission manager.
  dbtest::SqliteSchemaDatabase database;
  // The failed-login ban's clock: monotonic seconds.
  std::atomic<int64_t> banNow{1'000'000};
  std::atomic<int64_t> floodNow{1'000'000'000'000};
  boost::asio::io_context io;
  VirtualServerManager manager{io};
  std::unique_ptr<ServerParser> parser;
  RecordingReceive query{false};
  RecordingReceive voice{true};
};
