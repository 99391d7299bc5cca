// End-to-end on each database back end: the administrator makes, lists and
// deletes privilege keys over ServerQuery, under the current command names
// and the older ones.

#include <gtest/gtest.h>

#include <string>

#include "database_server_fixture.h"

namespace {

using namespace dbserver;

// Takes privilege keys through their life over the administrator's query session: the first key is
// deleted to reach an empty list, one key is made under each command name, and both are listed and
// deleted again. Replies are compared in their raw form, so escapes such as \s for a space and the
// \n\r line ends count. A second test sends commands before a server is selected.
class PrivilegeKeyCommands : public DatabaseServerTest {};

TEST_P(PrivilegeKeyCommands, KeysAreMadeListedUnderBothNamesAndDeleted) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  // A new server holds its ServerAdmin key; once that is gone the list is empty.
  const std::string initial = admin->command("privilegekeylist");
  ASSERT_EQ(resultLine(initial), kOk) << initial;
  EXPECT_EQ(fieldOf(initial, "token_description"), "default\\sserveradmin\\sprivilege\\skey") << initial;
  ASSERT_EQ(admin->command("privilegekeydelete token=" + fieldOf(initial, "token")), kOk);
  EXPECT_EQ(admin->command("privilegekeylist"), "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");

  const std::string group = fieldOf(admin->command("serverinfo"), "virtualserver_default_server_group");
  const std::string added =
      admin->command("privilegekeyadd tokentype=0 tokenid1=" + group + " tokenid2=0 tokendescription=for\\sBob");
  ASSERT_EQ(resultLine(added), kOk) << added;
  // rfind from position 0 can match only at the very start, so this checks a prefix.
  ASSERT_EQ(dataOf(added).rfind("token=", 0), 0u) << added;
  const std::string key = fieldOf(added, "token");
  EXPECT_EQ(key.size(), 40u) << added;
  // Equality with the rebuilt text shows that the token is the only field in the answer.
  EXPECT_EQ(dataOf(added), "token=" + key);
  const std::string older = fieldOf(admin->command("tokenadd tokentype=0 tokenid1=" + group + " tokenid2=0"), "token");
  EXPECT_EQ(older.size(), 40u);

  const std::string list = admin->command("privilegekeylist");
  ASSERT_EQ(resultLine(list), kOk) << list;
  EXPECT_EQ(admin->command("tokenlist"), list);
  const std::string records = dataOf(list);
  // No order of the records is assumed: the key's own record is cut out, from its token up to the
  // next '|'. If it is the last one, find gives npos and the oversized length makes substr take
  // the rest.
  const size_t begin = records.find("token=" + key);
  ASSERT_NE(begin, std::string::npos) << list;
  const std::string first = records.substr(begin, records.find('|', begin) - begin);
  // Only the server knows this time, so it is copied into the expected text; the comparison then
  // checks the field's place, not its value.
  const std::string created = fieldOf(first, "token_created");
  EXPECT_EQ(first, "token=" + key + " token_type=0 token_id1=" + group + " token_id2=0 token_created=" + created +
                       " token_description=for\\sBob token_customset");
  EXPECT_NE(dataOf(list).find("token=" + older), std::string::npos) << list;

  // Whole replies are compared because the text alone can mislead: deleting an unknown token
  // answers msg=ok, and only id=3 tells it from success.
  struct {
    const char* command;
    const char* result;
  } const refused[] = {
      {"privilegekeyadd tokentype=0 tokenid1=1", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {"privilegekeyadd tokentype=x tokenid1=1 tokenid2=0", "error id=1540 msg=convert\\serror\n\r"},
      {"privilegekeyadd tokentype=2 tokenid1=1 tokenid2=0", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"privilegekeyuse", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {"privilegekeydelete token=nope", "error id=3 msg=ok\n\r"},
      {"tokendelete token=nope", "error id=3 msg=ok\n\r"},
  };
  for (const auto& entry : refused) EXPECT_EQ(admin->command(entry.command), entry.result) << entry.command;

  EXPECT_EQ(admin->command("privilegekeydelete token=" + key), kOk);
  EXPECT_EQ(admin->command("tokendelete token=" + older), kOk);
  // Two deletions empty the list, so the refused adds above have left no key behind.
  EXPECT_EQ(admin->command("tokenlist"), "error id=1281 msg=database\\sempty\\sresult\\sset\n\r");
  EXPECT_EQ(admin->command("privilegekeydelete token=" + key), "error id=3 msg=ok\n\r");
}

TEST_P(PrivilegeKeyCommands, EveryCommandNeedsASelectedServer) {
  // The tokenadd line carries its three parameters, so a complaint about a missing one cannot take
  // the place of the expected error.
  for (const char* command : {"privilegekeylist", "tokenadd tokentype=0 tokenid1=1 tokenid2=0",
                              "privilegekeyuse token=x", "tokendelete token=x"})
    EXPECT_EQ(admin->command(command), "error id=1024 msg=invalid\\sserverID\n\r") << command;
}

// A TEST_P body runs only for the parameters its suite is instantiated with, which is what this
// line is for.
KL3_ON_EVERY_DATABASE(PrivilegeKeyCommands);

}  // namespace
