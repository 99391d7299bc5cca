// The complaints a virtual server loads while it is set up: one per target
// and complainer and one per target from one machine, in every index.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/virtualserver/records/complain_mgr.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Puts an entry's fields into one line, such as 7<-5 first @100 hashA for target 7 and complainer
// 5. Whole lists can then be compared at once, and a failure prints readable text.
std::vector<std::string> describe(const std::vector<ComplainEntry>& entries) {
  std::vector<std::string> out;
  for (const ComplainEntry& e : entries) {
    out.push_back(std::to_string(e.target) + "<-" + std::to_string(e.complainer) + " " + e.message + " @" +
                  std::to_string(e.time) + " " + e.hash);
  }
  return out;
}

TEST(ComplainIndexes, DuplicatesOfATargetAndComplainerOrOfAMachineAreRefused) {
  ComplainMgr complaints(1);
  ASSERT_NE(complaints.insertEntry(7, 5, "first", 100, "hashA"), nullptr);
  // Same target and complainer: refused although the hash is new.
  EXPECT_EQ(complaints.insertEntry(7, 5, "same complainer", 101, "hashB"), nullptr);
  // The complainer is new, but hashA has already complained about target 7.
  EXPECT_EQ(complaints.insertEntry(7, 6, "same machine", 102, "hashA"), nullptr);
  // The same hash is accepted for target 8, because both rules apply per target.
  const ComplainEntry* other = complaints.insertEntry(8, 6, "other target", 103, "hashA");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(complaints.insertEntry(7, 9, "second", 104, "hashC"), nullptr);

  std::vector<ComplainEntry> about7;
  complaints.collect(7, about7);
  EXPECT_EQ(describe(about7), (std::vector<std::string>{"7<-5 first @100 hashA", "7<-9 second @104 hashC"}));

  // Erasing unlinks every index: the machine may complain about 8 again.
  complaints.eraseEntry(other);
  EXPECT_EQ(complaints.size(), 2u);
  // The new entry repeats both the complainer and the hash of the erased one. It would be refused
  // if either index still knew the old entry.
  EXPECT_NE(complaints.insertEntry(8, 6, "again", 105, "hashA"), nullptr);
  std::vector<ComplainEntry> all;
  // Target 0 collects the complaints about all targets.
  complaints.collect(0, all);
  EXPECT_EQ(describe(all),
            (std::vector<std::string>{"7<-5 first @100 hashA", "7<-9 second @104 hashC", "8<-6 again @105 hashA"}));
}

class ServerComplaints : public VirtualServerDatabase {};

TEST_P(ServerComplaints, InitLoadsTheServersComplaintsAndSkipsDuplicatesWithOneLine) {
  // The columns name the complainer before the target, the reverse of insertEntry: 5, 7 is a
  // complaint by 5 about 7. The second row repeats hashA for target 7 and is skipped; the last
  // belongs to another server.
  ASSERT_EQ(exec("INSERT INTO complains (server_id, complain_from_client_id, complain_to_client_id, complain_message,"
                 " complain_timestamp, complain_hash) VALUES (" +
                 std::to_string(serverId) + ", 5, 7, 'noisy', 100, 'hashA'), (" + std::to_string(serverId) +
                 ", 6, 7, 'same machine', 101, 'hashA'), (" + std::to_string(serverId) +
                 ", 6, 8, 'rude', 102, 'hashB'), (" + std::to_string(serverId + 1) + ", 1, 2, 'elsewhere', 1, 'x');"),
            ERROR_ok);
  auto server = makeServer();
  ASSERT_EQ(initStored(*server), ERROR_ok);
  VirtualServerBase::ServerLock lock(*server);
  ASSERT_NE(server->records().complaints(), nullptr);
  std::vector<ComplainEntry> all;
  server->records().complaints()->collect(0, all);
  EXPECT_EQ(describe(all), (std::vector<std::string>{"7<-5 noisy @100 hashA", "8<-6 rude @102 hashB"}));
  // The duplicate does not make the setup fail; it is only reported, in one line.
  EXPECT_EQ(log.count("Some complaint entries from the database were not loaded because they were duplicates of "
                      "already loaded ones",
                      LOG_ERROR),
            1u);
}

TEST_P(ServerComplaints, AnUnreadableComplaintTableFailsInit) {
  // The table has to be gone before the setup, whose query for complaints then fails.
  ASSERT_EQ(exec("DROP TABLE complains;"), ERROR_ok);
  auto server = makeServer();
  const uint32_t error = initStored(*server);
  EXPECT_NE(error, ERROR_ok);
  // The failed setup leaves the server offline, not half started.
  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_OFFLINE);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ServerComplaints, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
