/*
 * Pins down the property tables: their sizes, names, default values and flags. A Variables object
 * built from a prototype starts with that table's defaults, so most tests create a fresh one and
 * read it back through the typed getters. Flag masks pick the slots for a particular listing, and
 * the tests compare those selections by name or by count. Adding, moving or reflagging a row
 * therefore usually means changing the numbers here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/net/ipv6_support.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/connection_properties.h"
#include "common/variables/default_bind_address.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/variables.h"
#include "common/variables/virtual_server_properties.h"

namespace {

// Names come in the order getIndicesWithFlags returns the slots, and the comparisons with complete
// lists depend on that order.
std::vector<std::string> namesWithFlags(const VariablesPrototype& p, uint32_t mask) {
  std::vector<std::string> names;
  for (uint64_t i : p.getIndicesWithFlags(mask)) names.emplace_back(p.getName(i));
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// `size` counts all slots, `registered` only those whose default has a type. They differ where a
// table has gaps: the start parameters have 58 slots, of which 5 and 31 are unused, which leaves
// 56.
struct TableCase {
  const char* table;
  const VariablesPrototype& (*prototype)();
  uint64_t size;
  uint64_t registered;
};

// Every registered slot is found again under its own name, so no table row
// was given a wrong index or a duplicated name.
TEST(PropertyTables, SizesAndNamesMatchTheirIndices) {
  const TableCase cases[] = {
      {"start", startParameterPrototype, 58, 56},
      {"instance", instancePropertyPrototype, 17, 17},
      {"virtual server", virtualServerPropertyPrototype, 89, 89},
      {"channel", channelPropertyPrototype, 35, 35},
      {"client", clientPropertyPrototype, 67, 67},
      {"connection", connectionPropertyPrototype, 66, 66},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.table);
    const VariablesPrototype& p = c.prototype();
    EXPECT_EQ(p.size(), c.size);
    uint64_t registered = 0;
    for (uint64_t i = 0; i < p.size(); ++i) {
      // Unused slots are skipped because they share the empty name, so a lookup by name could lead
      // back to one of them at most.
      if (p.defaults()[i].type == vt_none) continue;
      ++registered;
      EXPECT_EQ(p.findIndex(p.getName(i)), static_cast<int64_t>(i)) << p.getName(i);
    }
    EXPECT_EQ(registered, c.registered);
  }
}

TEST(PropertyTables, FreshStartParametersAndInstance) {
  Variables start(startParameterPrototype());
  EXPECT_EQ(start.getVariableAsInt(start_param::default_voice_port), 9987);
  // Compared with the function and not with fixed text, because the address list depends on
  // whether the host has IPv6.
  EXPECT_EQ(start.getVariableAsString(start_param::query_ip), defaultBindAddress());
  EXPECT_EQ(start.getVariableAsString(start_param::query_ip_allowlist),
            "query_ip_allowlist.txt|query_ip_whitelist.txt");
  EXPECT_EQ(start.getVariableAsString(start_param::inifile), "kl3server.ini");
  EXPECT_TRUE(start.getVariableAsBool(start_param::create_default_virtualserver));
  // Indices count the unused slots as well, so closing a gap would shift the parameters behind it.
  EXPECT_EQ(start.prototype().findIndex("threads_voice_udp"), 4);
  EXPECT_EQ(start.prototype().getName(5), "");  // slots 5 and 31 are unused
  EXPECT_EQ(start.prototype().getName(31), "");

  Variables instance(instancePropertyPrototype());
  EXPECT_EQ(instance.getVariableAsUInt64(instance_prop::serverinstance_serverquery_ban_time), 600u);
  EXPECT_EQ(instance.getVariableAsUInt64(instance_prop::serverinstance_serverquery_flood_commands), 10u);
  EXPECT_EQ(instance.getVariableAsUInt64(instance_prop::serverinstance_serverquery_flood_time), 3u);
  EXPECT_EQ(instance.getVariableAsUInt64(instance_prop::serverinstance_serverquery_max_connections_per_ip), 5u);
  // This is 2^64 - 1, the largest unsigned 64-bit value.
  EXPECT_EQ(instance.getVariableAsString(instance_prop::serverinstance_max_download_total_bandwidth),
            "18446744073709551615");
  // 17 is the size of the whole table, so an instance property without flag 0x1 fails here.
  EXPECT_EQ(instancePropertyPrototype().getIndicesWithFlags(0x1).size(), 17u);
}

TEST(PropertyTables, FreshVirtualServer) {
  Variables server(virtualServerPropertyPrototype());
  // -1 cannot be a real port, so a server has to be given one before it can use it.
  EXPECT_EQ(server.getVariableAsInt(server_prop::virtualserver_port), -1);
  EXPECT_EQ(server.getVariableAsString(server_prop::virtualserver_filebase), "files");
  EXPECT_TRUE(server.getVariableAsBool(server_prop::virtualserver_autostart));
  EXPECT_TRUE(server.getVariableAsBool(server_prop::virtualserver_weblist_enabled));
  EXPECT_TRUE(server.getVariableAsBool(server_prop::virtualserver_log_permissions));
  EXPECT_FALSE(server.getVariableAsBool(server_prop::virtualserver_log_client));
  // -18 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(server.getVariableAsDouble(server_prop::virtualserver_priority_speaker_dimm_modificator), -18.0);
  EXPECT_EQ(server.getVariableAsString(server_prop::virtualserver_encryption_ciphers), "AES-256,AES-128");
  // Text "-1" is accepted for this unsigned property and wraps round to 2^64 - 1, as the next
  // check shows.
  EXPECT_EQ(server.setVariableAsString(server_prop::virtualserver_max_download_total_bandwidth, "-1"), 0u);
  EXPECT_EQ(server.getVariableAsString(server_prop::virtualserver_max_download_total_bandwidth),
            "18446744073709551615");
  // Slot 84 is registered although its name is empty. It is the only such slot in this table,
  // which is why the lookup in SizesAndNamesMatchTheirIndices still leads back to it.
  EXPECT_EQ(server.prototype().findIndex(""), 84);

  // The info listing skips flags 0 and 0x200.
  const VariablesPrototype& p = virtualServerPropertyPrototype();
  // A slot passes with no flags at all or with the 0x200 bit set, whatever other bits it has.
  for (uint64_t i : {13, 20, 21, 76, 82, 84, 85})
    EXPECT_TRUE(p.defaults()[i].flags == 0 || (p.defaults()[i].flags & 0x200) != 0) << i;
}

TEST(PropertyTables, FreshChannelAndItsLists) {
  Variables channel(channelPropertyPrototype());
  EXPECT_EQ(channel.getVariableAsUInt(channel_prop::channel_codec), 4u);
  EXPECT_EQ(channel.getVariableAsUInt(channel_prop::channel_codec_quality), 5u);
  // Both limits start at -1 together with their unlimited flags set, so the number and the flag of
  // a fresh channel agree.
  EXPECT_EQ(channel.getVariableAsInt(channel_prop::channel_maxclients), -1);
  EXPECT_EQ(channel.getVariableAsInt(channel_prop::channel_maxfamilyclients), -1);
  EXPECT_EQ(channel.getVariableAsUInt(channel_prop::channel_codec_latency_factor), 1u);
  EXPECT_TRUE(channel.getVariableAsBool(channel_prop::channel_codec_is_unencrypted));
  EXPECT_TRUE(channel.getVariableAsBool(channel_prop::channel_flag_maxclients_unlimited));
  EXPECT_TRUE(channel.getVariableAsBool(channel_prop::channel_flag_maxfamilyclients_unlimited));
  EXPECT_FALSE(channel.getVariableAsBool(channel_prop::channel_flag_maxfamilyclients_inherited));

  const std::vector<std::string> listed = namesWithFlags(channelPropertyPrototype(), 0x2);
  for (const char* hidden : {"channel_password", "channel_description", "channel_security_salt", "channel_filepath"})
    EXPECT_FALSE(contains(listed, hidden)) << hidden;
  // Shows that the selection is not simply empty, which would satisfy the checks for hidden names
  // as well.
  EXPECT_TRUE(contains(listed, "channel_name"));
  // Compared as a complete list: a second property with flag 0x4 fails here.
  EXPECT_EQ(namesWithFlags(channelPropertyPrototype(), 0x4), std::vector<std::string>{"channel_description"});
}

TEST(PropertyTables, ClientAndConnectionSelections) {
  const std::vector<std::string> persisted = namesWithFlags(clientPropertyPrototype(), 0x1);
  // The whole selection in table order, so a client property that gains or loses flag 0x1 has to
  // be entered or struck out here.
  EXPECT_EQ(persisted, (std::vector<std::string>{"client_created", "client_flag_avatar", "client_description",
                                                 "client_unread_messages"}));
  const std::vector<std::string> hidden = namesWithFlags(clientPropertyPrototype(), 0x200);
  EXPECT_TRUE(contains(hidden, "client_server_password"));
  EXPECT_TRUE(contains(hidden, "client_default_channel_password"));

  Variables connection(connectionPropertyPrototype());
  EXPECT_EQ(connection.getVariableAsString(connection_prop::connection_client_ip), defaultBindAddress());
  EXPECT_EQ(connection.getVariableAsString(connection_prop::connection_server_ip), defaultBindAddress());
  EXPECT_EQ(connection.getVariableAsUInt64(connection_prop::connection_bytes_sent_total), 0u);
  EXPECT_TRUE(connectionPropertyPrototype().getIndicesWithFlags(0x1).empty());
  // All but one of the 66 connection properties carry flag 0x400.
  EXPECT_EQ(connectionPropertyPrototype().getIndicesWithFlags(0x400).size(), 65u);
}

TEST(DefaultBindAddress, FollowsTheIpv6Probe) {
  // The expected text is chosen by the same probe, so the test holds on hosts with and without
  // IPv6.
  EXPECT_EQ(defaultBindAddress(), isIpv6Supported() ? "0.0.0.0, ::" : "0.0.0.0");
}

}  // namespace
