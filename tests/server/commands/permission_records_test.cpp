// The permission list of the permission commands, read before anything is
// applied: ids by name or number, values, switches and the first failure.

#include <gtest/gtest.h>

#include <string>

#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "server/commands/permission_records.h"

namespace {

// Bundles what one read of a command line yields, so that a test can check the error, the owner id
// and the entries together. readLine parses the text and calls readPermissionRecords with a
// callback for the owner; the `fields` argument says which values each record between the pipes
// must carry. Most tests go through it and look at the entries only after the error was ok. The
// last one calls isAssignablePermissionId directly for the limits of the id range.
struct ReadResult {
  ResultCode error;
  uint64_t owner = 0;
  PermissionRecords records;
};

ReadResult readLine(const std::string& line, PermissionRecordFields fields, const char* ownerName = "sgid") {
  ParameterParser command;
  command.parseString(line);
  ReadResult result;
  // The owner's key differs by command, sgid or cgid here, so the caller's callback reads it. The
  // error it returns ends the read: sgid=x gives a conversion error, a line without sgid a missing
  // parameter.
  result.error = readPermissionRecords(
      command, fields,
      [&](ParameterParser& first) {
        uint32_t cursor = 0;
        result.owner = first.getUInt64(ownerName, cursor);
        return first.getError();
      },
      result.records);
  return result;
}

TEST(PermissionRecords, ReadsEveryRecordWithItsFields) {
  // 32769 is 0x8000 + 1, the grant form of permission 1. A permskip of 2 is accepted and reads as
  // true.
  const ReadResult result = readLine(
      "servergroupaddperm sgid=7 permsid=i_client_talk_power permvalue=-5 permnegated=1 permskip=0"
      "|permid=32769 permvalue=3 permnegated=0 permskip=2",
      kServerGroupPermissionFields);
  ASSERT_EQ(result.error, ERROR_ok);
  EXPECT_EQ(result.owner, 7u);
  EXPECT_FALSE(result.records.continueOnError);
  // Fatal on a mismatch, because the entries are indexed next.
  ASSERT_EQ(result.records.entries.size(), 2u);
  const PermissionEntry& talk = result.records.entries[0];
  EXPECT_EQ(talk.value, -5);
  EXPECT_TRUE(talk.negated);
  EXPECT_FALSE(talk.skip);
  const PermissionEntry& grant = result.records.entries[1];
  EXPECT_EQ(grant.id, 32769u);
  EXPECT_EQ(grant.value, 3);
  EXPECT_FALSE(grant.negated);
  EXPECT_TRUE(grant.skip);
}

TEST(PermissionRecords, NameWinsOverNumberAndGrantNamesResolve) {
  const ReadResult result =
      readLine("channelgroupdelperm cgid=2 permsid=i_icon_id permid=1|permsid=i_needed_modify_power_icon_id",
               kPermissionIdsOnly, "cgid");
  ASSERT_EQ(result.error, ERROR_ok);
  ASSERT_EQ(result.records.entries.size(), 2u);
  // The first record names i_icon_id and also says permid=1; the result is 145, the id of the
  // name.
  EXPECT_EQ(result.records.entries[0].id, 145u);
  // A needed-modify-power name gives the permission's own id with the 0x8000 bit set: 145 becomes
  // 32913.
  EXPECT_EQ(result.records.entries[1].id, 145u | 0x8000u);
}

TEST(PermissionRecords, ContinueFlagComesFromTheFirstRecord) {
  // The switch has two spellings, with a dash or as a key with the value 1.
  for (const char* line : {"channelgroupdelperm cgid=1 permid=1 -continueonerror|permid=2",
                           "channelgroupdelperm cgid=1 continueonerror=1 permid=1|permid=2"}) {
    const ReadResult result = readLine(line, kPermissionIdsOnly, "cgid");
    ASSERT_EQ(result.error, ERROR_ok) << line;
    EXPECT_TRUE(result.records.continueOnError) << line;
  }
  // On the second record the switch is no error, but it has no effect either.
  const ReadResult later =
      readLine("channelgroupdelperm cgid=1 permid=1|permid=2 -continueonerror", kPermissionIdsOnly, "cgid");
  ASSERT_EQ(later.error, ERROR_ok);
  EXPECT_FALSE(later.records.continueOnError);
}

TEST(PermissionRecords, IconIdTakesTheWholeUnsignedRange) {
  const ReadResult icon = readLine(
      "channelgroupaddperm cgid=1 permsid=i_icon_id permvalue=4294967295|"
      "permid=145 permvalue=2147483648",
      kValuePermissionFields, "cgid");
  ASSERT_EQ(icon.error, ERROR_ok);
  // The value is stored as a signed 32-bit number, so 4294967295 comes back as -1; icon ids above
  // 2147483647 keep their bits and are cast back to be read.
  EXPECT_EQ(icon.records.entries[0].value, -1);
  EXPECT_EQ(static_cast<uint32_t>(icon.records.entries[1].value), 2147483648u);

  // The wide range belongs to the icon permission, whether given by name or as 145. The same
  // number for talk power doesn't fit a signed value and is refused.
  const ReadResult other = readLine("channelgroupaddperm cgid=1 permsid=i_client_talk_power permvalue=4294967295",
                                    kValuePermissionFields, "cgid");
  EXPECT_EQ(other.error, ERROR_convert_error);
}

TEST(PermissionRecords, FirstFailureEndsTheRead) {
  struct Case {
    const char* line;
    PermissionRecordFields fields;
    uint32_t error;
  };
  // The ids sit on the edges: 249 is one past the last, 32768 is the grant bit on id 0, and 33017
  // is that bit on 249. Fields don't carry over between records, so the first record lacking
  // permskip fails although the second has it. A later bad record fails the whole read even after
  // a good one.
  const Case cases[] = {
      {"", kPermissionIdsOnly, ERROR_invalid_parameter},
      {"servergroupdelperm permid=1", kPermissionIdsOnly, ERROR_parameter_not_found},
      {"servergroupdelperm sgid=x permid=1", kPermissionIdsOnly, ERROR_convert_error},
      {"servergroupdelperm sgid=1 permid=0", kPermissionIdsOnly, ERROR_invalid_permission_id},
      {"servergroupdelperm sgid=1 permid=249", kPermissionIdsOnly, ERROR_invalid_permission_id},
      {"servergroupdelperm sgid=1 permid=32768", kPermissionIdsOnly, ERROR_invalid_permission_id},
      {"servergroupdelperm sgid=1 permid=33017", kPermissionIdsOnly, ERROR_invalid_permission_id},
      {"servergroupdelperm sgid=1 permid=1|permsid=nosuch", kPermissionIdsOnly, ERROR_invalid_permission_id},
      {"servergroupdelperm sgid=1 permid=1|permvalue=1", kPermissionIdsOnly, ERROR_parameter_not_found},
      {"servergroupdelperm sgid=1 permid=abc", kPermissionIdsOnly, ERROR_convert_error},
      {"servergroupaddperm sgid=1 permid=1 permvalue=1 permnegated=0|permid=2 permvalue=1 permnegated=0 permskip=0",
       kServerGroupPermissionFields, ERROR_parameter_not_found},
      {"servergroupaddperm sgid=1 permid=1 permvalue=1 permnegated=70000 permskip=0", kServerGroupPermissionFields,
       ERROR_convert_error},
      {"clientaddperm sgid=1 permid=1 permvalue=-1 permskip=1|permid=2 permvalue=x permskip=0", kClientPermissionFields,
       ERROR_convert_error},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readLine(c.line, c.fields).error, c.error) << c.line;
  }
}

TEST(PermissionRecords, AssignableIds) {
  EXPECT_TRUE(isAssignablePermissionId(1));
  EXPECT_TRUE(isAssignablePermissionId(248));
  EXPECT_TRUE(isAssignablePermissionId(0x8001));
  // The grant form has the same range: 0x80f8 is the grant bit on 248, the last plain id.
  EXPECT_TRUE(isAssignablePermissionId(0x80f8));
  EXPECT_FALSE(isAssignablePermissionId(0));
  EXPECT_FALSE(isAssignablePermissionId(0x8000));
  EXPECT_FALSE(isAssignablePermissionId(0x80f9));
  // The low 16 bits alone, 0x8001, would be a valid id, so the check must look at the full value
  // and not a shortened one.
  EXPECT_FALSE(isAssignablePermissionId(0x18001));
  EXPECT_FALSE(isAssignablePermissionId(0xFFFFFFFFu));
}

}  // namespace
