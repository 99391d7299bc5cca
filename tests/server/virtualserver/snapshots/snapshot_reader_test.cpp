// The snapshot reader on the seed snapshots of its fuzz target: each decodes
// and checks to the code a deploy answers with, before anything is stored,
// and a checked text reads back as the rows the deploy stores.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "server/records/snapshot_codec.h"
#include "server/virtualserver/snapshots/snapshot_reader.h"
#include "common/variables/variables.h"
#include "log/log_repeat_limit.h"
#include "support/log_recorder.h"

namespace {

// Runs snapshot texts and packed payloads through decoding and checking, and compares the
// resulting code, summary and refused field with the expected ones. Inputs come mostly from seed
// files: payloads go through deployCode, which decodes first and then checks, while bare texts go
// to checkText or straight to checkSnapshotText. The table tests change one place of the valid
// text at a time, so a differing code can be traced to that change. The last tests call the codec
// alone, for its size limit, its padding and its stored bytes. The fixture registers the crypto
// algorithms before each test, so a test can also run alone.
std::string seed(const std::string& name) {
  const char* source = std::getenv("KL3_SOURCE_DIR");
  const std::filesystem::path dir =
      source != nullptr ? std::filesystem::path(source) : std::filesystem::path(__FILE__).parent_path() / "../../..";
  // Binary mode keeps the bytes as stored. A platform that translates line ends in text mode would
  // change the payload, and with it the hash or the frame being tested.
  std::ifstream in(dir / "tests/fuzz/corpus/server_snapshot" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A missing file leaves the stream empty and is reported here under its seed name. It has to be
  // an EXPECT: a fatal assertion returns without a value, which a function returning a string
  // can't do. The caller therefore goes on with an empty text and may report a second failure that
  // only follows from this one.
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// 1048576 bytes, the largest decoded content these tests accept. The seed v3_too_large relies on
// it: raising the limit may turn its expected size refusal into another result.
constexpr size_t kLimit = 1 << 20;

// Takes the two steps of a deploy in order and returns the first failure. When decoding fails the
// check is not run, so the summary stays as the caller passed it. The decoded text is handed out
// before the code is looked at, so a caller must test the code before using the text.
uint32_t deployCode(const std::string& line, SnapshotSummary& summary, std::string* text = nullptr) {
  ParameterParser command;
  command.parse(line.data(), line.size());
  std::string decoded;
  const ResultCode code = decodeSnapshotCommand(command, line, kLimit, decoded);
  if (text != nullptr) *text = decoded;
  return code.failed() ? code : checkSnapshotText(decoded, summary);
}

// Starts after decoding, so neither a hash nor a payload form plays a part. The summary is thrown
// away; a caller that needs the counts calls checkSnapshotText itself.
uint32_t checkText(const std::string& text, SnapshotRefusal* refusal = nullptr) {
  SnapshotSummary summary;
  return checkSnapshotText(text, summary, refusal);
}

class SnapshotReader : public ::testing::Test {
 protected:
  // LibTomCrypt looks up ciphers and hashes in a table that is filled at run time, so the
  // registration has to come before the first hash or decryption of a test.
  void SetUp() override { registerTomcryptForTests(); }
};

// Four packed forms of one snapshot must give the same summary, and then the same rows from the
// two readers a deploy uses. The checks pin the form-independent part: whatever the packing, what
// comes out of decoding is the same kind of text.
TEST_F(SnapshotReader, EveryPayloadFormReadsToTheSameRows) {
  for (const char* name : {"v1_valid", "v2_valid", "v3_valid", "v3_encrypted"}) {
    SCOPED_TRACE(name);
    SnapshotSummary summary;
    std::string text;
    // Fatal, because the readers below work on this text. It also ends the whole loop, so the
    // forms after a failing one are not tried in that run.
    ASSERT_EQ(deployCode(seed(name), summary, &text), ERROR_ok);
    EXPECT_EQ(summary.channels, 2u);
    // The repeated client id is skipped, the first one kept.
    EXPECT_EQ(summary.clients, 1u);
    EXPECT_EQ(summary.serverGroups, (std::set<uint64_t>{6, 8}));
    EXPECT_EQ(summary.channelGroups, (std::set<uint64_t>{9, 10}));
    // The key whose hash is no 32 bytes is dropped.
    ASSERT_EQ(summary.apiKeys.size(), 1u);
    EXPECT_EQ(summary.apiKeys[0].ownerUniqueId, "abc=");
    // A size of zero means that the seed's channels bring no unique ids of their own to be listed
    // here.
    EXPECT_EQ(summary.channelsByUniqueId.size(), 0u);
    EXPECT_TRUE(summary.removedAtStart.empty());

    // Read again as the deploy stores them.
    SnapshotChannelReader channels(text);
    SnapshotChannel channel;
    bool done = false;
    // The first call reads channel 1 and the second overwrites the same object with channel 2,
    // whose parent is 1. The end is not known with the last row: it takes a third call, which
    // returns ERROR_ok and sets done. A loop over this reader must therefore test done before it
    // uses the channel.
    ASSERT_EQ(channels.next(channel, done), ERROR_ok);
    ASSERT_EQ(channels.next(channel, done), ERROR_ok);
    ASSERT_FALSE(done);
    EXPECT_EQ(channel.id, 2u);
    EXPECT_EQ(channel.parentId, 1u);
    ASSERT_EQ(channels.next(channel, done), ERROR_ok);
    EXPECT_TRUE(done);
    // The client reader starts where the channel reader stopped, so position() is taken only after
    // the channels have been read to their end. Taken earlier it would point into the channel
    // records.
    SnapshotClientReader clients(text, channels.position(), nullptr);
    DeployClientRow client;
    std::unique_ptr<Variables> properties;
    ASSERT_EQ(clients.next(client, properties, done), ERROR_ok);
    EXPECT_EQ(client.nickname, "Alice");
    // The seed holds two records of one client id, yet the second call already reports the end.
    // The reader skips the repeat by itself, which keeps the stored rows in step with the one
    // client counted in the summary.
    ASSERT_EQ(clients.next(client, properties, done), ERROR_ok);
    EXPECT_TRUE(done);
  }
}

TEST_F(SnapshotReader, BadSnapshotsAreRefusedWithTheirCodes) {
  // Each row is a whole command line, so these codes can come from the decoding step as well as
  // from the check. The two salt rows differ in kind: a salt of the wrong length is an invalid
  // parameter, while a salt that comes without a password is answered as a missing one.
  const struct {
    const char* seed;
    uint32_t code;
  } cases[] = {
      {"text_valid", ERROR_invalid_checksum},  // a bare text is a version-1 line without its hash
      {"v1_bad_hash", ERROR_invalid_checksum},         {"v1_no_bar", ERROR_invalid_parameter_count},
      {"v3_version4", ERROR_invalid_parameter},        {"v3_bad_base64", ERROR_invalid_parameter},
      {"v3_no_content_size", ERROR_invalid_parameter}, {"v3_wrong_password", ERROR_invalid_parameter},
      {"v3_short_salt", ERROR_invalid_parameter},      {"v3_salt_no_password", ERROR_missing_required_parameter},
      {"v3_too_large", ERROR_invalid_parameter_size},
  };
  for (const auto& entry : cases) {
    SnapshotSummary summary;
    // The code is compared without stopping, so one run lists every seed whose answer has changed.
    EXPECT_EQ(deployCode(seed(entry.seed), summary), entry.code) << entry.seed;
  }
}

// The seeds are given to the check without decoding, which is why text_valid passes here and fails
// with a checksum error as a deploy line. The rows cover the order and the references of records:
// a child listed before its parent, a channel or group listed twice, a member that names an
// unknown client, a text that ends too soon.
TEST_F(SnapshotReader, RecordRulesOfTheText) {
  const struct {
    const char* seed;
    uint32_t code;
  } cases[] = {
      {"text_valid", ERROR_ok},
      {"text_no_apikeys", ERROR_ok},
      {"text_empty_server", ERROR_invalid_group_id},  // no default groups to map
      {"text_cut", ERROR_invalid_parameter_count},
      {"text_duplicate_channel", ERROR_invalid_channelid},
      {"text_child_first", ERROR_invalid_channelid},
      {"text_unknown_member", ERROR_invalid_clientid},
      {"text_repeated_group", ERROR_invalid_group_id},
      {"text_no_default_group", ERROR_invalid_group_id},
  };
  for (const auto& entry : cases) EXPECT_EQ(checkText(seed(entry.seed)), entry.code) << entry.seed;
}

// Values the databases would refuse or keep differently are refused while
// reading, before a deploy touches its target.
TEST_F(SnapshotReader, ValuesTheStorageWouldNotKeepAsWrittenAreRefused) {
  const std::string valid = seed("text_valid");
  // Every row replaces one piece of the valid text. Numbers are tried at the edge of their type:
  // 2147483648 is one more than a signed 32-bit value holds and is refused, while -2147483648 is
  // the smallest such value and passes. In the same way 9223372036854775808 is 2^63, one beyond a
  // signed 64-bit id.
  const struct {
    const char* what;
    // Strings with a length, not C strings, because a replacement may contain a NUL. Such a row
    // gives the length itself: name=Adm, the NUL and ins are 5 + 3 + 1 + 3 = 12 bytes, where a
    // plain literal would end at the NUL and test a shorter name instead.
    std::string from;
    std::string to;
    uint32_t code;
  } cases[] = {
      {"NUL in a channel name", "channel_name=Lobby", std::string("channel_name=Lob\0by", 18), ERROR_invalid_parameter},
      {"NUL in a group name", "name=Admins", std::string("name=Adm\0ins", 12), ERROR_invalid_parameter},
      {"invalid UTF-8", "client_nickname=Alice", "client_nickname=Al\xc3(ice", ERROR_invalid_parameter},
      {"a lone backslash at the end of a value", "client_description=hi", "client_description=hi\\",
       ERROR_invalid_parameter},
      {"an unknown escape", "channel_name=Lobby", "channel_name=Lob\\xby", ERROR_invalid_parameter},
      {"a backslash before a non-ASCII byte", "channel_name=Lobby", "channel_name=Lob\\\xc3\xa4",
       ERROR_invalid_parameter},
      {"a negative parent", "channel_id=2 channel_pid=1", "channel_id=2 channel_pid=-1", ERROR_invalid_channelid},
      {"a parent beyond the id column", "channel_id=2 channel_pid=1", "channel_id=2 channel_pid=9223372036854775808",
       ERROR_invalid_channelid},
      {"a channel id with a sign", "channel_id=2 ", "channel_id=+2 ", ERROR_invalid_channelid},
      {"an order below a channel the snapshot lacks", "channel_id=2 channel_pid=1 channel_order=0",
       "channel_id=2 channel_pid=1 channel_order=55", ERROR_invalid_channelid},
      {"a client id that is no number",
       "client_id=3 client_unique_id=abc=", "client_id=x3 client_unique_id=abc=", ERROR_invalid_clientid},
      // The property's own type already refuses it.
      {"a connection count beyond its column", "client_totalconnections=2",
       "client_totalconnections=18446744073709551615", ERROR_convert_error},
      {"a permission value that is no number", "permvalue=-1", "permvalue=xyz", ERROR_invalid_parameter},
      {"a permission value beyond 32 bits", "permvalue=77", "permvalue=2147483648", ERROR_invalid_parameter},
      {"a negated flag other than 0 or 1", "permvalue=5 permskip=0 permnegated=0",
       "permvalue=5 permskip=0 permnegated=2", ERROR_invalid_parameter},
      {"a group id that is no number", "id=8 name=Guest", "id=8x name=Guest", ERROR_invalid_group_id},
      {"a member's group that is no number", "gid=6", "gid=-6", ERROR_invalid_group_id},
      {"a flat owner that is no number", "id1=2 id2=3", "id1=2 id2=3a", ERROR_invalid_parameter},
      {"a key time beyond its column", "created_at=1", "created_at=922337203686", ERROR_invalid_parameter},
      // Still fine: the smallest permission value and a key time at its bound.
      {"the smallest permission value", "permvalue=-1", "permvalue=-2147483648", ERROR_ok},
      {"a key time at its bound", "created_at=1", "created_at=922337203685", ERROR_ok},
  };
  for (const auto& entry : cases) {
    // A fresh copy for each row, so no change is carried into the next one.
    std::string text = valid;
    const size_t at = text.find(entry.from);
    // Guards against a seed that no longer contains the piece. Without it replace would throw for
    // a position past the end, and the failure would not say which row is out of date.
    ASSERT_NE(at, std::string::npos) << entry.what;
    // Only the first occurrence is replaced. A from string that also occurs earlier in the seed
    // would change another record than the one meant, so the rows carry neighbouring fields where
    // one field alone is ambiguous, as in channel_id=2 channel_pid=1.
    text.replace(at, entry.from.size(), entry.to);
    EXPECT_EQ(checkText(text), entry.code) << entry.what;
  }
}

// Values a start would not load or an edit command would refuse are refused
// with the edit's code, naming the record and field; the same values one
// step inside their limits pass.
TEST_F(SnapshotReader, ValuesTheEditsAndTheStartRefuseAreRefusedNamingTheField) {
  const std::string valid = seed("text_valid");
  const std::string lobby = "channel_name=Lobby";
  // In the text itself the name reads Below\p\\, as each pair of backslashes in the literal is one
  // character. It ends in an escaped backslash, and the space after it still separates the next
  // field.
  const std::string below =
      "channel_id=2 channel_pid=1 channel_order=0 channel_name=Below\\p\\\\ channel_flag_permanent=1";
  // The rows that insert a channel 3 depend on this record without replacing it: a sibling clashes
  // only if channel 2 has this very name, parent 1 and order 0. If the seed changed, those rows
  // would still be inserted but would test something else, so this stops the test first.
  ASSERT_NE(valid.find(below), std::string::npos);
  // An example of how a row works: channel 3 with parent 0 and order 2 asks to stand after channel
  // 2, but channel 2 has parent 1. The place doesn't exist among the children of 0, and the
  // refusal names channel 3 and channel_order. Inserted records put |end_channels back behind
  // them, because the search text was that end mark.
  const struct {
    const char* what;
    std::string from;
    std::string to;
    uint32_t code;
    // The record and the field that are blamed, as the check writes them. Where two records
    // conflict it is the later one, such as channel 2 for a permanent child of a temporary channel
    // 1. It is empty for a row that passes.
    const char* field;
  } cases[] = {
      {"a description of 8193 bytes", lobby, lobby + " channel_description=" + std::string(8193, 'd'),
       ERROR_invalid_parameter_size, "channel 1 channel_description"},
      {"a description of 8192 bytes", lobby, lobby + " channel_description=" + std::string(8192, 'd'), ERROR_ok, ""},
      {"a channel name of 41 code points", lobby, "channel_name=" + std::string(41, 'n'), ERROR_invalid_parameter_size,
       "channel 1 channel_name"},
      {"an empty channel name", lobby, "channel_name", ERROR_missing_required_parameter, "channel 1 channel_name"},
      {"a topic of 256 bytes", "channel_topic channel_flag_default",
       "channel_topic=" + std::string(256, 't') + " channel_flag_default", ERROR_invalid_parameter_size,
       "channel 1 channel_topic"},
      {"a codec above 5", lobby, lobby + " channel_codec=6", ERROR_invalid_channel_flags, "channel 1 channel_codec"},
      {"a default channel that is not permanent", "channel_flag_default=1 channel_flag_permanent=1",
       "channel_flag_default=1 channel_flag_permanent=0", ERROR_default_channel_requires_permanent,
       "channel 1 channel_flag_default"},
      {"a second default channel", "Below\\p\\\\ channel_flag_permanent=1",
       "Below\\p\\\\ channel_flag_permanent=1 channel_flag_default=1", ERROR_invalid_channel_flags,
       "channel 2 channel_flag_default"},
      {"a permanent channel below a temporary one", "channel_flag_default=1 channel_flag_permanent=1",
       "channel_flag_default=0 channel_flag_permanent=0",
       ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel, "channel 2 channel_flag_permanent"},
      {"a sibling of the same name", "|end_channels",
       "|channel_id=3 channel_pid=1 channel_order=2 channel_name=Below\\p\\\\ channel_flag_permanent=1|end_channels",
       ERROR_channel_name_is_already_in_use, "channel 3 channel_name"},
      {"two siblings in one place of the order", "|end_channels",
       "|channel_id=3 channel_pid=1 channel_order=0 channel_name=Other channel_flag_permanent=1|end_channels",
       ERROR_invalid_channel_order, "channel 3 channel_order"},
      {"an order below a channel of another parent", "|end_channels",
       "|channel_id=3 channel_pid=0 channel_order=2 channel_name=Other channel_flag_permanent=1|end_channels",
       ERROR_invalid_channel_order, "channel 3 channel_order"},
      {"a server name of 65 code points", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=" + std::string(65, 'x'), ERROR_invalid_parameter_size, "virtualserver virtualserver_name"},
      {"a server name of 64 code points", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=" + std::string(64, 'x'), ERROR_ok, ""},
      {"a server nickname with a full stop", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=Fuzz virtualserver_nickname=a.b.c", ERROR_invalid_parameter,
       "virtualserver virtualserver_nickname"},
      {"an identity key that is none", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=Fuzz virtualserver_keypair=AAAA", ERROR_invalid_parameter,
       "virtualserver virtualserver_keypair"},
      {"fewer slots than reserved ones, as one edit after another leaves them", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=Fuzz virtualserver_maxclients=2 virtualserver_reserved_slots=5", ERROR_ok, ""},
      {"a salt of 256 bytes", lobby, lobby + " channel_security_salt=" + std::string(256, 's'), ERROR_invalid_parameter,
       "channel 1 channel_security_salt"},
      {"a salt of 255 bytes", lobby, lobby + " channel_security_salt=" + std::string(255, 's'), ERROR_ok, ""},
      {"a banner mode of 3", lobby, lobby + " channel_banner_mode=3", ERROR_invalid_parameter,
       "channel 1 channel_banner_mode"},
      {"a banner mode of 2", lobby, lobby + " channel_banner_mode=2", ERROR_ok, ""},
      {"a latency factor of 0", lobby, lobby + " channel_codec_latency_factor=0", ERROR_invalid_parameter,
       "channel 1 channel_codec_latency_factor"},
      {"a dimm factor that is no number", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=Fuzz virtualserver_priority_speaker_dimm_modificator=nan", ERROR_invalid_parameter,
       "virtualserver virtualserver_priority_speaker_dimm_modificator"},
      {"a dimm factor of -41", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=Fuzz virtualserver_priority_speaker_dimm_modificator=-41", ERROR_invalid_parameter,
       "virtualserver virtualserver_priority_speaker_dimm_modificator"},
      {"a dimm factor of -40.9", "virtualserver_name=Fuzz\\sserver",
       "virtualserver_name=Fuzz virtualserver_priority_speaker_dimm_modificator=-40.9", ERROR_ok, ""},
      {"a client description of 201 code points", "client_description=hi",
       "client_description=" + std::string(201, 'c'), ERROR_invalid_parameter_size, "client 3 client_description"},
      {"a client nickname of 2 code points", "client_nickname=Alice", "client_nickname=Al",
       ERROR_invalid_parameter_size, "client 3 client_nickname"},
      {"a group name of 31 code points", "name=Admins", "name=" + std::string(31, 'g'), ERROR_invalid_parameter_size,
       "server group 6 name"},
      {"two groups of one name", "name=Guest end_group|end_groups|iid=0", "name=Admins end_group|end_groups|iid=0",
       ERROR_database_duplicate_entry, "server group 8 name"},
  };
  for (const auto& entry : cases) {
    std::string text = valid;
    const size_t at = text.find(entry.from);
    ASSERT_NE(at, std::string::npos) << entry.what;
    text.replace(at, entry.from.size(), entry.to);
    // New for each row, so an accepted text is seen to leave the field empty and not to keep the
    // name from the row before.
    SnapshotRefusal refusal;
    EXPECT_EQ(checkText(text, &refusal), entry.code) << entry.what;
    EXPECT_EQ(refusal.field, entry.field) << entry.what;
  }
}

// What a deploy leaves out is counted and named for its answer: the
// repeated client and the key of a bad hash of the seed, and more. A record
// that begins with a raw CR or LF is read with it by the checks as by the
// store (the name "\rpermid" is no permid); one that ends in it keeps it in
// its last value, which is then no number.
TEST_F(SnapshotReader, WhatADeployLeavesOutIsCountedAndNamed) {
  const std::string seedText = seed("text_valid");
  // The unchanged seed already leaves out two things, so this part ends each expected answer. What
  // a row adds is expected in front of it, which also fixes the order of the reasons.
  const std::string seedLeftOut =
      "client records of a repeated or missing client_id 1 (3); api keys of an invalid hash 1";
  // Ends in the separator, so a row can append whole records right behind it, inside the same
  // group's permissions.
  const std::string groupPermission = "permid=b_group_is_permanent permvalue=1 permskip=0 permnegated=0|";
  const struct {
    const char* what;
    std::string from;
    std::string to;
    uint32_t code;
    // The number counts records and the brackets list distinct names: b_later_a twice and
    // b_later_b once give 3 with two names. Six different names give 6, five of them written and
    // then the dots. The name that begins with a raw CR is counted but not printed, so only the
    // dots stand in its brackets.
    std::string leftOut;
  } cases[] = {
      {"the seed", "", "", ERROR_ok, "left out: " + seedLeftOut},
      {"names this build does not know", groupPermission,
       groupPermission + "permid=b_later_a permvalue=1|permid=b_later_a permvalue=2|permid=b_later_b|", ERROR_ok,
       "left out: permissions of unknown names 3 (b_later_a, b_later_b); " + seedLeftOut},
      {"more names than are named", groupPermission,
       groupPermission + "permid=n1|permid=n2|permid=n3|permid=n4|permid=n5|permid=n6|", ERROR_ok,
       "left out: permissions of unknown names 6 (n1, n2, n3, n4, n5, ...); " + seedLeftOut},
      {"a channel and a client the snapshot lacks", "channel_flat ",
       "channel_flat id1=9 id2=0 permid=i_icon_id permvalue=1|permid=i_icon_id permvalue=2|", ERROR_ok,
       "left out: permissions of channels or clients the snapshot lacks 2; " + seedLeftOut},
      {"a record that begins with a raw CR", groupPermission, groupPermission + "\rpermid=i_icon_id permvalue=3|",
       ERROR_ok, "left out: permissions of unknown names 1 (...); " + seedLeftOut},
      {"a record that ends in a raw CR", groupPermission,
       groupPermission + "permid=i_icon_id permskip=0 permvalue=3\r|", ERROR_invalid_parameter, ""},
  };
  for (const auto& entry : cases) {
    std::string text = seedText;
    // An empty from marks the row that uses the seed unchanged.
    if (!entry.from.empty()) {
      const size_t at = text.find(entry.from);
      ASSERT_NE(at, std::string::npos) << entry.what;
      text.replace(at, entry.from.size(), entry.to);
    }
    SnapshotSummary summary;
    EXPECT_EQ(checkSnapshotText(text, summary), entry.code) << entry.what;
    // A refused text has no answer about left-out records, so the empty leftOut of such a row is
    // not compared.
    if (entry.code == ERROR_ok) {
      EXPECT_EQ(describeLeftOut(summary.leftOut), entry.leftOut) << entry.what;
    }
  }
  // With nothing left out the result is empty, without even the words "left out:", so a caller can
  // test it for emptiness.
  EXPECT_EQ(describeLeftOut({}), "");
}

// A server's own snapshot taken to bring it back is read without the value
// rules: what it held is restored as it was.
TEST_F(SnapshotReader, WithoutValueRulesAServersOwnValuesPass) {
  std::string text = seed("text_valid");
  // 31 is the length of the replaced piece: 19 for virtualserver_name= and 12 for Fuzz\sserver,
  // where the escape takes two characters. The new name has 65 code points, one more than the
  // rules allow.
  text.replace(text.find("virtualserver_name=Fuzz\\sserver"), 31, "virtualserver_name=" + std::string(65, 'x'));
  // The strict check comes first to show that this text is refused under the default options.
  // Without it, the success below would prove nothing about the switch.
  SnapshotSummary strict;
  EXPECT_EQ(checkSnapshotText(text, strict), ERROR_invalid_parameter_size);
  SnapshotSummary loose;
  SnapshotCheckOptions options;
  options.valueRules = false;
  EXPECT_EQ(checkSnapshotText(text, loose, nullptr, options), ERROR_ok);
  // The text was read through and counted, not merely waved past the first record.
  EXPECT_EQ(loose.channels, 2u);
}

// Semi-permanent channels go at a start, empty temporary ones soon after,
// with those below them; the summary names them so a deploy does not miss
// them afterwards.
TEST_F(SnapshotReader, ChannelsAStartRemovesAreNamed) {
  std::string text = seed("text_valid");
  // Inserted before the separator of the end mark, so each new record brings its own leading
  // separator. The orders have to form a valid chain, or the check would refuse the text before it
  // names anything: 5 follows channel 1, 7 follows 5, and 6 is the first child of 5. Channel 7 has
  // neither permanence flag, which makes it temporary.
  text.insert(text.find("|end_channels"),
              "|channel_id=5 channel_pid=0 channel_order=1 channel_name=Semi channel_flag_semi_permanent=1"
              "|channel_id=6 channel_pid=5 channel_order=0 channel_name=Under channel_flag_semi_permanent=1"
              "|channel_id=7 channel_pid=0 channel_order=5 channel_name=Temporary");
  SnapshotSummary summary;
  ASSERT_EQ(checkSnapshotText(text, summary), ERROR_ok);
  EXPECT_EQ(summary.channels, 5u);
  // All five channels are counted, but only the three inserted ones are listed; the permanent
  // channels 1 and 2 must not appear.
  EXPECT_EQ(summary.removedAtStart, (std::unordered_set<uint64_t>{5, 6, 7}));
}

// A flood of repeated client records costs the log a few lines and a count.
TEST_F(SnapshotReader, RepeatedClientRecordsAreReportedAFewTimesThenCounted) {
  std::string text = seed("text_valid");
  std::string repeats;
  // Unique id and nickname differ from the client that is kept, so these are repeats by client_id
  // alone.
  for (int i = 0; i < 1000; ++i) repeats += "|client_id=3 client_unique_id=dup= client_nickname=Twice";
  text.insert(text.find("|end_clients"), repeats);
  // Has to exist before the check runs, or the lines it is asked about would not be recorded.
  LogRecorder log;
  SnapshotSummary summary;
  ASSERT_EQ(checkSnapshotText(text, summary), ERROR_ok);
  EXPECT_EQ(summary.clients, 1u);
  EXPECT_EQ(log.count("Invalid or duplicate client id found 3"), LogRepeatLimit::kDefaultShown);
  // The 1000 inserted repeats and the one in the seed make 1001. With 996 held back, five are
  // written. This closing line quotes the message without the id 3, so it doesn't match the
  // pattern counted above.
  EXPECT_EQ(log.count("996 more lines like 'Invalid or duplicate client id found' were not written"), 1u);
}

TEST_F(SnapshotReader, AnEmptyTextEndsEarlyWithoutReadingPastItsBuffer) {
  // An empty view into bytes with no NUL after them: reading on to a NUL
  // runs past the allocation (AddressSanitizer reports it).
  const auto bytes = std::make_unique<char[]>(1);
  bytes[0] = 'x';
  SnapshotSummary summary;
  // The same code as for a text that was cut off: nothing at all is treated as missing records,
  // not as an empty snapshot that may be deployed.
  EXPECT_EQ(checkSnapshotText(std::string_view(bytes.get(), 0), summary), ERROR_invalid_parameter_count);
}

TEST_F(SnapshotReader, ContentOfExactlyTheLimitPassesOneByteMoreDoesNot) {
  std::string frame;
  // One repeated byte packs into a frame much smaller than its content, so the limit has to be
  // held against the unpacked size. 4096 bytes pass a limit of 4096 and are refused at 4095.
  ASSERT_EQ(snapshot_codec::compress(std::string(4096, 'x'), frame), ERROR_ok);
  std::string text;
  EXPECT_EQ(snapshot_codec::decompress(frame, 4096, text), ERROR_ok);
  EXPECT_EQ(text, std::string(4096, 'x'));
  EXPECT_EQ(snapshot_codec::decompress(frame, 4095, text), ERROR_invalid_parameter_size);
  // Something after the frame is not one frame.
  EXPECT_EQ(snapshot_codec::decompress(frame + "x", 4096, text), ERROR_invalid_parameter);
}

TEST_F(SnapshotReader, EncryptionRoundTripAndPaddingLength) {
  std::string frame;
  ASSERT_EQ(snapshot_codec::compress("virtualserver_name=x", frame), ERROR_ok);
  const uint8_t salt[snapshot_codec::kSaltBytes] = {1, 2, 3};
  // encrypt and decrypt work in place, so the frame is copied here to compare with at the end, and
  // the encrypted bytes are copied again before the attempt with the wrong password.
  std::string data = frame;
  ASSERT_EQ(snapshot_codec::encrypt(data, "pässwort", salt), ERROR_ok);
  // Padding always adds 1 to 16 bytes. A frame of 20 bytes grows to 32, and one of exactly 32
  // grows to 48, because a full block is added when nothing is left to fill.
  EXPECT_EQ(data.size(), 16 * (frame.size() / 16 + 1));
  std::string wrong = data;
  // The two passwords differ in a single letter. A wrong password must end in an error code, never
  // in bytes passed on as if they were the frame.
  EXPECT_EQ(snapshot_codec::decrypt(wrong, "passwort", std::vector<uint8_t>(salt, salt + 32)), ERROR_invalid_parameter);
  ASSERT_EQ(snapshot_codec::decrypt(data, "pässwort", std::vector<uint8_t>(salt, salt + 32)), ERROR_ok);
  EXPECT_EQ(data, frame);
}

// A payload made by an earlier build (and checked against an independent
// PBKDF2 and AES-256-CBC): it decodes to its text, and encrypting its frame
// again under the same password and salt gives the same bytes.
TEST_F(SnapshotReader, StoredEncryptedPayloadDecodesAndReencryptsToTheSameBytes) {
  const std::string frameBase64 =
      "KLUv/SROFQIAgkQOEaDtRBJoUsKigZcHgkB9/8IEj+qYfDWTr6ofJumrPcSdydIM7GURBJHKeB9L6+JnkstRmuZk+7jnAQBhgyoDuRgdCA==";
  const std::string saltBase64 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  const std::string dataBase64 =
      "fwquRnRRYLDUlEPSZ74PghNUt52JAVNwsM6RD0p6NSF0SKvTtai19YFE6qx76KtaWe5C1P79DTDNP1HNbZEYygJldh8p8D1pj+WMygb8MoI=";
  const std::string expectedText = "serverinstance_snapshot_version=3 virtualserver_name=Stored\\sbefore\\sthe\\smove";

  std::string text;
  // One call undoes every layer in turn: Base64, encryption, compression. The limit applies to the
  // text that comes out at the end.
  ASSERT_EQ(snapshot_codec::decodePayload(dataBase64, saltBase64, "deploy-pass", kLimit, text), ERROR_ok);
  EXPECT_EQ(text, expectedText);

  std::string frame;
  // The stored frame is encrypted again, not a newly compressed text. Compressed bytes may differ
  // between releases of a compression library, and the comparison would then fail although the
  // encryption is unchanged.
  ASSERT_EQ(snapshot_codec::fromBase64(frameBase64, frame), ERROR_ok);
  uint8_t salt[snapshot_codec::kSaltBytes];
  // Gives 0x40, 0x41, 0x42 and so on. These have to be the bytes that saltBase64 stands for, as
  // the key is derived from password and salt and any other salt would give different output.
  for (size_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(snapshot_codec::encrypt(frame, "deploy-pass", salt), ERROR_ok);
  EXPECT_EQ(snapshot_codec::toBase64(frame), dataBase64);
}

}  // namespace
