// End-to-end: the records of the real kl3server's default virtual server as
// the administrator keeps them over raw ServerQuery and voice clients meet
// them: bans, temporary passwords, offline messages, complaints, stored
// client entries, custom information and query logins.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "query_answer.h"
#include "admission_process_fixture.h"
#include "common/text/command_escape.h"
#include "common/crypt/sha1_base64.h"

namespace {

using namespace admission_process;

// Every match of `pattern`'s first group in the text.
std::vector<std::string> allMatches(const std::string& text, const std::string& pattern) {
  // Matches are taken left to right without overlap: "banid=3|banid=4" with "banid=([0-9]+)" gives
  // "3" and "4". The pattern needs a group of its own, since group 1 is read from each match.
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The names of the name=value words of one record, in order.
std::vector<std::string> keysOf(const std::string& record) {
  std::vector<std::string> keys;
  std::istringstream words(record);
  for (std::string word; words >> word;) keys.push_back(word.substr(0, word.find('=')));
  return keys;
}

using query_answer::resultLine;

// Adds voice clients to the query administrator of the base fixture. A nickname has an entry to
// look up once its client has joined, so tests call joined() before identityOf().
class RecordsProcessTest : public AdmissionProcessTest {
 protected:
  // A voice client that joined from `address`; its client id is known.
  std::unique_ptr<ProtocolClient> joined(const std::string& address, const std::string& nickname) {
    auto c = client(address);
    const std::string answer = join(*c, nickname);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failed join the client is still returned and the test goes on.
    EXPECT_EQ(answer.rfind("initserver", 0), 0u) << answer;
    // initserver only opens the exchange. Waiting for the end of the channel list keeps the test
    // from acting on a client that is still being set up.
    EXPECT_TRUE(c->waitForCommand("channellistfinished", 10000).has_value());
    return c;
  }
  // The database id and (escaped) unique id of the entry with a nickname.
  std::pair<std::string, std::string> identityOf(const std::string& nickname) {
    const std::string databaseId = fieldOf(admin().command("clientdbfind pattern=" + nickname), "cldbid");
    const std::string info = admin().command("clientdbinfo cldbid=" + databaseId);
    return {databaseId, fieldOf(info, "client_unique_identifier")};
  }
};

TEST_F(RecordsProcessTest, BanRulesAreAddedListedCheckedAndExpire) {
  const std::string added = admin().command("banadd ip=10.0.0.1 time=300 banreason=spam");
  EXPECT_EQ(resultLine(added), kOk);
  ASSERT_NE(fieldOf(added, "banid"), "<none>") << added;

  const std::string list = admin().command("banlist");
  // Cutting at the first '|' or line end leaves one record. Comparing vectors pins the order of
  // the fields as well as their names.
  EXPECT_EQ(keysOf(list.substr(0, list.find_first_of("|\n"))),
            (std::vector<std::string>{"banid", "ip", "name", "uid", "myklid", "lastnickname", "created", "duration",
                                      "invokername", "invokercldbid", "invokeruid", "reason", "enforcements"}))
      << list;

  // Each row fails for a reason of its own: a pattern with an open bracket, an unknown id, a ban
  // without any target, a malformed myklid, a tab inside the address, a missing id. The time in
  // the last two rows is 2^63, one above the largest signed 64-bit value.
  const struct {
    const char* command;
    const char* result;
  } refused[] = {
      {"banadd ip=(", "error id=1540 msg=convert\\serror\n\r"},
      {"bandel banid=999999", "error id=3328 msg=invalid\\sban\\sid\n\r"},
      {"banadd banreason=nothing", "error id=1542 msg=missing\\srequired\\sparameter\n\r"},
      {"banadd myklid=short", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"banadd ip=1\\t2", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"bandel", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      // Bans keep their time signed: a longer one does not convert.
      {"banadd ip=10.0.0.2 time=9223372036854775808", "error id=1540 msg=convert\\serror\n\r"},
      {"banclient cldbid=1 time=9223372036854775808", "error id=1540 msg=convert\\serror\n\r"},
  };
  for (const auto& r : refused) EXPECT_EQ(admin().command(r.command), r.result) << r.command;
  // "empty" is accepted although "short", just as long, was refused above: the word itself is a
  // permitted value.
  EXPECT_EQ(resultLine(admin().command("banadd myklid=empty")), kOk);

  // A temporary ban leaves the list at the expiry step after its end.
  ASSERT_EQ(serverEdit("virtualserver_log_client=1"), kOk);
  ASSERT_EQ(resultLine(admin().command("banadd ip=1.2.3.4 time=2 banreason=spam")), kOk);
  // Read while the two seconds still run. Without seeing the ban here, its absence below could
  // also mean that it was never added.
  EXPECT_NE(admin().command("banlist").find("ip=1.2.3.4"), std::string::npos);
  // Polled, because the ban goes at a periodic step and not exactly when its time is up.
  EXPECT_TRUE(
      ServerProcess::waitFor([&] { return admin().command("banlist").find("ip=1.2.3.4") == std::string::npos; }));
  const auto expired = serverLogLines(dir.path(), "ban deleted (expired)");
  // Exactly one line: the 300-second ban and the one without a time must not have expired along
  // with it.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_NE(expired[0].find("|INFO    |BanManager    |1  |ban deleted (expired) reason='spam' ip='1.2.3.4' bantime=2 "
                            "by client 'server'(id:0)"),
            std::string::npos)
      << expired[0];

  const std::string all = admin().command("bandelall");
  EXPECT_EQ(all, kOk);
  // With nothing left, the list answers an error and not an empty ok.
  EXPECT_EQ(admin().command("banlist"), "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");
}

TEST_F(RecordsProcessTest, BanClientThrowsTheClientOutAndRefusesItsReturn) {
  auto v = joined("127.0.0.2", "victim");
  // Named twice, the client is banned once.
  const std::string clid = "clid=" + std::to_string(v->clientId());
  // The '|' separates two entries of one command, both naming the same client.
  const std::string banned = admin().command("banclient " + clid + "|" + clid + " time=60 banreason=spam");
  EXPECT_EQ(resultLine(banned), kOk);
  // One client yields two bans, one of them on its address. Handling each mention separately would
  // give more ids.
  EXPECT_EQ(allMatches(banned, "banid=([0-9]+)").size(), 2u) << banned;
  std::optional<std::string> left;
  // Other clients' departures are skipped by comparing clid. The loop also ends when a wait times
  // out, which leaves the optional empty for the assertion after it.
  while ((left = v->waitForCommand("notifyclientleftview", 10000)) &&
         unescapedFieldOf(*left, "clid") != std::to_string(v->clientId())) {}
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(unescapedFieldOf(*left, "reasonid"), "6");
  EXPECT_EQ(unescapedFieldOf(*left, "reasonmsg"), "spam");

  auto again = client("127.0.0.2");
  // Same identity and same address as the banned client, so the return meets whatever the ban was
  // placed on.
  again->useIdentityOf(*v);
  const std::string refusal = join(*again, "victim");
  // Only the beginning is compared: the time left counts down, so the text stops before the digits
  // that depend on how long the join took.
  EXPECT_EQ(refusal.rfind("error id=3329 msg=connection\\sfailed,\\syou\\sare\\sbanned "
                          "extra_msg=You\\sare\\sbanned\\stemporarily.\\sReason:\\s\"spam\"\\nTry\\sagain\\sin\\s00:0",
                          0),
            0u)
      << refusal;
  // The address ban counted the kick and the refusal.
  const std::string list = admin().command("banlist");
  // Fields without a value appear as bare names, so this also shows that the address ban carries
  // no name, uid or myklid.
  EXPECT_NE(list.find("ip=127.0.0.2 name uid myklid lastnickname=victim"), std::string::npos) << list;
}

TEST_F(RecordsProcessTest, StoredBanRulesComeBackAfterARestart) {
  // Four backslashes here are two on the wire and one after unescaping, so the stored rule is
  // 127\.0\.0\.9 with literal dots. The apostrophe in the reason checks that quoting survives the
  // way into the database and back.
  ASSERT_EQ(resultLine(admin().command("banadd ip=127\\\\.0\\\\.0\\\\.9 banreason=it's\\sme")), kOk);
  restart();
  const std::string list = admin().command("banlist");
  EXPECT_NE(list.find("ip=127\\\\.0\\\\.0\\\\.9 "), std::string::npos) << list;
  EXPECT_EQ(fieldOf(list, "reason"), "it's\\sme");
  EXPECT_EQ(fieldOf(list, "enforcements"), "0");
}

TEST_F(RecordsProcessTest, TemporaryPasswordsAdmitClientsAlsoAfterARestart) {
  // Set first, so that the server asks for a password and the guest can get in only with the
  // temporary one.
  ASSERT_EQ(serverEdit("virtualserver_password=secret"), kOk);
  // The rows run in order: the second is a duplicate because the first succeeded, even with
  // another description and duration. No row with xyz is accepted, so those refusals come from
  // their own parameters.
  const struct {
    const char* command;
    const char* result;
  } adds[] = {
      {"servertemppasswordadd pw=abc desc=t duration=3600", kOk},
      {"servertemppasswordadd pw=abc desc=other duration=60", "error id=1282 msg=database\\sduplicate\\sentry\n\r"},
      {"servertemppasswordadd pw=xyz desc=t duration=0", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"servertemppasswordadd pw=xyz duration=60", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {"servertemppasswordadd pw desc=t duration=60", "error id=1541 msg=invalid\\sparameter\\ssize\n\r"},
      {"servertemppasswordadd pw=xyz desc=t duration=60 tcid=999", "error id=768 msg=invalid\\schannelID\n\r"},
      {"servertemppassworddel pw=nothere", "error id=1281 msg=database\\sempty\\sresult\\sset\n\r"},
  };
  for (const auto& a : adds) EXPECT_EQ(admin().command(a.command), a.result) << a.command;
  const std::string list = admin().command("servertemppasswordlist");
  EXPECT_EQ(resultLine(list), kOk);
  EXPECT_NE(list.find("desc=t pw_clear=abc "), std::string::npos) << list;

  restart();
  ClientInitFields fields;
  fields.nickname = "guest";
  // The client sends the password as the Base64 of its SHA-1, while the administrator entered it
  // in clear.
  fields.serverPassword = sha1Base64("abc");
  auto c = client("127.0.0.3");
  const std::string answer = protocol_test::joinServer(*c, key, fields, 20000);
  EXPECT_EQ(answer.rfind("initserver", 0), 0u) << answer;
  // Deleting succeeds, so neither the restart nor the guest's join used the password up.
  EXPECT_EQ(admin().command("servertemppassworddel pw=abc"), kOk);
  EXPECT_EQ(admin().command("servertemppasswordlist"), "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");
}

TEST_F(RecordsProcessTest, BanListShowsAtMost200BansAPage) {
  for (int i = 0; i < 201; ++i)
    ASSERT_EQ(resultLine(admin().command("banadd ip=10.1.0." + std::to_string(i))), kOk) << i;
  // The anchor at the text's start or after '|' counts records, one banid at the head of each.
  const auto records = [](const std::string& list) { return allMatches(list, "(?:^|\\|)banid=([0-9]+)").size(); };
  // The cap holds for a requested page: 500 becomes 200. Without a duration all 201 come back, and
  // start=200 skips the first 200 and leaves one.
  EXPECT_EQ(records(admin().command("banlist duration=500")), 200u);
  EXPECT_EQ(records(admin().command("banlist")), 201u);
  EXPECT_EQ(records(admin().command("banlist start=200 duration=500")), 1u);
}

TEST_F(RecordsProcessTest, OfflineMessagesCountCodePointsNotBytes) {
  auto v = joined("127.0.0.2", "reader");
  const std::string uniqueId = identityOf("reader").second;
  ASSERT_NE(uniqueId, "<none>");
  // The text has twice as many bytes as code points: wide(200) is 400 bytes long.
  const auto wide = [](size_t codePoints) {
    std::string text;
    for (size_t i = 0; i < codePoints; ++i) text += "\xc3\xa4";  // two bytes, one code point
    return text;
  };
  const std::string tooLong = "error id=1541 msg=invalid\\sparameter\\ssize\n\r";
  // Each limit is tried on both sides: 200 code points pass and 201 fail for the subject, 4096
  // pass and 4097 fail for the message. A limit in bytes would already refuse the passing ones, at
  // 400 and 8192 bytes.
  EXPECT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=" + wide(200) + " message=m"), kOk);
  EXPECT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=" + wide(201) + " message=m"), tooLong);
  EXPECT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=s message=" + wide(4096)), kOk);
  EXPECT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=s message=" + wide(4097)), tooLong);
}

TEST_F(RecordsProcessTest, OfflineMessagesReachTheirReceiver) {
  auto v = joined("127.0.0.2", "reader");
  const auto [databaseId, uniqueId] = identityOf("reader");
  ASSERT_NE(uniqueId, "<none>");
  EXPECT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=s message=m"), kOk);
  std::optional<std::string> updated;
  // Updates about other properties are passed over until one carries the unread count.
  while ((updated = v->waitForCommand("notifyclientupdated", 10000)) &&
         unescapedFieldOf(*updated, "client_unread_messages") == "<none>") {}
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, "notifyclientupdated clid=" + std::to_string(v->clientId()) + " client_unread_messages=1");
  // The row without a subject names an unknown receiver too, yet answers the missing parameter, so
  // that is checked first. The administrator's own messagelist is empty because the message
  // belongs to its receiver.
  const struct {
    const char* command;
    const char* result;
  } refused[] = {
      {"messagedel msgid=999999", "error id=3072 msg=invalid\\smessage\\sid\n\r"},
      {"messageadd cluid=nobody subject=s message=m", "error id=512 msg=invalid\\sclientID\n\r"},
      {"messageadd cluid=x message=m", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {"messageupdateflag msgid=1 flag=x", "error id=1540 msg=convert\\serror\n\r"},
      {"messagelist", "error id=1281 msg=database\\sempty\\sresult\\sset\n\r"},
  };
  for (const auto& r : refused) EXPECT_EQ(admin().command(r.command), r.result) << r.command;
  // 101 unread messages are the most a receiver collects.
  for (int i = 1; i < 101; ++i)
    ASSERT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=s message=m" + std::to_string(i)), kOk) << i;
  // The message sent at the start and the 100 of the loop make 101, so this is the 102nd.
  EXPECT_EQ(admin().command("messageadd cluid=" + uniqueId + " subject=s message=last"),
            "error id=515 msg=max\\sclients\\sprotocol\\slimit\\sreached\n\r");
}

TEST_F(RecordsProcessTest, ComplaintsCountAndAutobanTheirTarget) {
  auto v = joined("127.0.0.2", "target");
  auto w = joined("127.0.0.4", "other");
  const std::string vId = identityOf("target").first;
  const std::string wId = identityOf("other").first;
  EXPECT_EQ(admin().command("complainadd tcldbid=" + vId + " message=m"), kOk);
  // One complaint per complainer and target: a different message does not make it a new one.
  EXPECT_EQ(admin().command("complainadd tcldbid=" + vId + " message=again"),
            "error id=1282 msg=database\\sduplicate\\sentry\n\r");
  EXPECT_EQ(admin().command("complainadd tcldbid=999999 message=m"), "error id=512 msg=invalid\\sclientID\n\r");
  const std::string list = admin().command("complainlist");
  EXPECT_NE(list.find("tcldbid=" + vId + " tname=target fcldbid="), std::string::npos) << list;
  EXPECT_NE(list.find(" message=m timestamp="), std::string::npos) << list;

  // Lowered only now, as with a count of 1 the first complaint above would already have banned
  // "target". The next complaint, the first about "other", is enough for the ban.
  ASSERT_EQ(serverEdit("virtualserver_complain_autoban_count=1"), kOk);
  const std::string banned = admin().command("complainadd tcldbid=" + wId + " message=m");
  EXPECT_EQ(resultLine(banned), kOk);
  std::optional<std::string> left;
  while ((left = w->waitForCommand("notifyclientleftview", 10000)) &&
         unescapedFieldOf(*left, "clid") != std::to_string(w->clientId())) {}
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(unescapedFieldOf(*left, "reasonmsg"), "You received too many complaints");
  // The ban clears the complaints that led to it.
  EXPECT_EQ(admin().command("complainlist tcldbid=" + wId), "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");
  EXPECT_NE(admin().command("banlist").find("reason=You\\sreceived\\stoo\\smany\\scomplaints"), std::string::npos);
}

TEST_F(RecordsProcessTest, ClientEntriesAreListedFoundEditedAndDeleted) {
  auto v = joined("127.0.0.2", "stored");
  const auto [databaseId, uniqueId] = identityOf("stored");
  EXPECT_EQ(admin().command("clientdbdelete cldbid=" + databaseId), "error id=523 msg=client\\sis\\sonline\n\r");
  // Two properties and an unknown one are refused by their number, before any is applied as a
  // valid edit.
  EXPECT_EQ(admin().command("clientdbedit cldbid=" + databaseId + " client_description=d client_nickname=n x=1"),
            "error id=1537 msg=invalid\\sparameter\\scount\n\r");
  EXPECT_EQ(admin().command("customset cldbid=" + databaseId + " ident=k value=v"), kOk);
  EXPECT_EQ(admin().command("custominfo cldbid=" + databaseId), "cldbid=" + databaseId + " ident=k value=v\n\r" + kOk);
  // Unescaped, the pattern is \' OR 1=1 -- with a blank at its end. Were it to reach the SQL text
  // unquoted, it would match every entry; as plain text it matches none.
  EXPECT_EQ(admin().command("clientdbfind pattern=\\\\'\\sOR\\s1=1\\s--\\s"),
            "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");
  const std::string found = admin().command("clientdbfind pattern=stor%");
  EXPECT_EQ(found, "cldbid=" + databaseId + "\n\r" + kOk);
  const std::string list = admin().command("clientdblist -count");
  EXPECT_EQ(list.rfind("count=", 0), 0u) << list;
  EXPECT_NE(list.find("client_nickname=stored"), std::string::npos) << list;

  // Its avatar file goes with the entry.
  const std::string info = admin().command("clientdbinfo cldbid=" + databaseId);
  EXPECT_EQ(info.rfind("client_unique_identifier=", 0), 0u) << info;
  const std::string letters = fieldOf(info, "client_base64HashClientUID");
  ASSERT_NE(letters, "<none>") << info;
  // The value is a path, so its escapes must be undone before it is joined to the server's
  // directory.
  const std::string fileBase = unescapeCommandString(fieldOf(admin().command("serverinfo"), "virtualserver_filebase"));
  const std::filesystem::path avatar = dir.path() / fileBase / "internal" / ("avatar_" + letters);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // check that follows.
  std::ofstream(avatar) << "picture";
  ASSERT_TRUE(std::filesystem::exists(avatar)) << avatar;
  v->sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
  // The delete is refused as long as the client counts as online, so it is repeated until the
  // departure has been processed. The call that returns ok is the deletion itself.
  EXPECT_TRUE(ServerProcess::waitFor([&] { return admin().command("clientdbdelete cldbid=" + databaseId) == kOk; }));
  EXPECT_FALSE(std::filesystem::exists(avatar));
  EXPECT_EQ(admin().command("clientdbinfo cldbid=" + databaseId), "error id=512 msg=invalid\\sclientID\n\r");
  EXPECT_EQ(admin().command("custominfo cldbid=" + databaseId), "error id=512 msg=invalid\\sclientID\n\r");
}

TEST_F(RecordsProcessTest, InstanceQueryLoginsAreMadeUsedAndProtected) {
  // A connection of its own that selects no virtual server, which is why the new login is expected
  // with sid 0.
  QueryLine instance(server->queryPort());
  ASSERT_EQ(instance.command(std::string("login serveradmin ") + kAdminPassword), kOk);
  const std::string added = instance.command("queryloginadd client_login_name=bob");
  ASSERT_EQ(resultLine(added), kOk) << added;
  EXPECT_EQ(fieldOf(added, "sid"), "0");
  EXPECT_EQ(fieldOf(added, "client_login_name"), "bob");
  // The server makes the password up and tells it in this answer, so it is kept for bob's login
  // below.
  const std::string password = fieldOf(added, "client_login_password");
  EXPECT_EQ(password.size(), 8u) << added;
  EXPECT_EQ(instance.command("queryloginadd client_login_name=bob"),
            "error id=1282 msg=database\\sduplicate\\sentry\n\r");
  // The entry with database id 1 keeps its login, even against the instance administrator.
  EXPECT_EQ(instance.command("querylogindel cldbid=1"), "error id=1538 msg=invalid\\sparameter\n\r");
  EXPECT_EQ(instance.command("queryloginadd client_login_name=" + std::string(21, 'x')),
            "error id=1541 msg=invalid\\sparameter\\ssize\n\r");
  const std::string list = instance.command("queryloginlist -count");
  // bob and one login that was there before; the refused duplicate and the overlong name left
  // nothing. The blank after the 2 rules out counts such as 20.
  EXPECT_EQ(list.rfind("count=2 ", 0), 0u) << list;

  QueryLine bob(server->queryPort());
  EXPECT_EQ(bob.command("login bob " + password), kOk);
  EXPECT_EQ(instance.command("querylogindel cldbid=" + fieldOf(added, "cldbid")), kOk);
}

}  // namespace
