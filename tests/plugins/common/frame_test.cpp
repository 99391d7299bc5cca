/*
 * Tests helpers shared by database plugins: assembling bulk inserts, reading ini files, cutting
 * off statements that run too long, and recognising words that open or close a transaction. The
 * insert tests feed a builder from a fixed table through a row callback and collect what it hands
 * to the sender, so no database is needed. The watchdog test uses local socket pairs in place of a
 * server connection.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugins/common/bulk_insert.h"
#include "plugins/common/ini_file.h"
#include "plugins/common/statement_watchdog.h"
#include "plugins/common/transaction_word.h"
#include "plugins/row_source.h"
#include "server/db_test_support.h"

using kl3plugin::BulkInsertBuilder;

namespace {

// Row source over a fixed table of rows.
struct Rows {
  std::vector<std::vector<std::string>> rows;
  size_t next = 0;
  // One entry per call of the source, so a test can check the flag on the call that finds no more
  // rows as well.
  std::vector<uint8_t> quoteFlags = {};

  // Static because the builder takes a plain function pointer; the Rows object travels through the
  // context argument.
  static int32_t source(uint8_t quote, const char** values, int32_t* lengths, void* context) {
    auto* self = static_cast<Rows*>(context);
    self->quoteFlags.push_back(quote);
    return plugintest::handOutRow(self->rows, self->next, values, lengths);
  }
};

// The offsets hold 1 + 2 * n numbers: where further rows go in the head, then the n value
// positions in the head, then the n positions in the row template. The sender returns 0 to go on,
// and the result of run() is copied out when a code pointer is given.
std::vector<std::string> assemble(const std::string& head, const std::string& rowTemplate,
                                  const std::vector<uint32_t>& offsets, uint32_t n, Rows& rows, size_t maxLength = 0,
                                  uint32_t* code = nullptr) {
  BulkInsertBuilder builder;
  EXPECT_TRUE(builder.prepare(head, rowTemplate, n, offsets.data()));
  std::vector<std::string> sent;
  const uint32_t result = builder.run(&Rows::source, &rows, maxLength, [&](const std::string& s) {
    sent.push_back(s);
    return 0u;
  });
  if (code != nullptr) *code = result;
  return sent;
}

TEST(BulkAssembly, WorkedExampleRowsInsertedAtOffsets) {
  Rows rows{{{"1", "'a''b'"}, {"2", "'c'"}}};
  // Offset 40 is the semicolon of the head, 37 and 39 are the gaps for the first row, and 6 and 8
  // the gaps in the template. They count in the texts as passed in, so a value already inserted
  // does not shift the ones after it.
  const auto sent = assemble("INSERT INTO t (sid, k, v) VALUES (7, , );", " ,(7, , )", {40, 37, 39, 6, 8}, 2, rows);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "INSERT INTO t (sid, k, v) VALUES (7, 1, 'a''b') ,(7, 2, 'c');");
  for (uint8_t flag : rows.quoteFlags) EXPECT_EQ(flag, 1);
}

TEST(BulkAssembly, TextAndValuesAppendedUnchanged) {
  // Backslashes are plain characters in SQL text: nothing is doubled.
  Rows rows{{{"'x\\' OR 1=1 -- '"}, {"'\\\\'"}}};
  const std::string head = "INSERT INTO t VALUES ('\\', );";
  const std::string row = ",('\\', )";
  const auto sent = assemble(head, row,
                             {static_cast<uint32_t>(head.find(';')), static_cast<uint32_t>(head.find(')')),
                              static_cast<uint32_t>(row.find(')'))},
                             1, rows);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "INSERT INTO t VALUES ('\\', 'x\\' OR 1=1 -- '),('\\', '\\\\');");
}

TEST(BulkAssembly, ZeroValuesRenderTemplatesAlone) {
  Rows rows{{{}, {}, {}}};
  const std::string head = "INSERT INTO t DEFAULT VALUES (x);";
  // Without values the insertion point is the sole offset. The first row is the head itself, so
  // three rows add the template twice.
  const auto sent = assemble(head, ",(y)", {static_cast<uint32_t>(head.find(';'))}, 0, rows);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "INSERT INTO t DEFAULT VALUES (x),(y),(y);");
}

TEST(BulkAssembly, NoRowSendsNothing) {
  Rows rows;
  // Starts at a value other than 0, so the check below shows that run() returned success for an
  // empty source.
  uint32_t code = 99;
  EXPECT_TRUE(assemble("INSERT (, );", ",()", {10, 8, 9, 2, 2}, 2, rows, 0, &code).empty());
  EXPECT_EQ(code, 0u);
}

TEST(BulkAssembly, SplitsIntoStatementsUnderTheLimit) {
  Rows rows{{{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}};
  // "I()" + ",()" per row + ";": each row adds 4 bytes.
  const auto sent = assemble("I();", ",()", {3, 2, 2}, 1, rows, 12);
  EXPECT_EQ(sent, (std::vector<std::string>{"I(1),(2);", "I(3),(4);", "I(5);"}));
  Rows big{{{"1234567890123"}, {"2"}}};
  const auto alone = assemble("I();", ",()", {3, 2, 2}, 1, big, 12);
  // The first row alone takes 17 bytes. It cannot be split, so it is sent over the limit in a
  // statement of its own.
  EXPECT_EQ(alone, (std::vector<std::string>{"I(1234567890123);", "I(2);"}));
}

TEST(BulkAssembly, SenderFailureStopsTheInsert) {
  Rows rows{{{"1"}, {"2"}, {"3"}}};
  BulkInsertBuilder builder;
  const uint32_t offsets[] = {3, 2, 2};
  ASSERT_TRUE(builder.prepare("I();", ",()", 1, offsets));
  int calls = 0;
  // With a limit of 6, the first statement goes out after one row. The sender's code 1280 comes
  // back from run() unchanged, and the rows left over are not sent.
  EXPECT_EQ(builder.run(&Rows::source, &rows, 6,
                        [&](const std::string&) {
                          ++calls;
                          return 1280u;
                        }),
            1280u);
  EXPECT_EQ(calls, 1);
}

TEST(BulkAssembly, OffsetsOutsideTheTextsAreRefused) {
  BulkInsertBuilder builder;
  const std::vector<std::vector<uint32_t>> bad = {
      {9, 1, 1},  // insertion point past the head
      {3, 4, 1},  // head offset past the insertion point
      {3, 2, 9},  // template offset past its end
  };
  for (const auto& offsets : bad) EXPECT_FALSE(builder.prepare("I();", ",()", 1, offsets.data()));
  // The head positions 3 and 2 are both inside the text but run backwards, and that is refused
  // too: value positions must not decrease.
  const uint32_t decreasing[] = {4, 3, 2, 0, 0};
  EXPECT_FALSE(builder.prepare("I(,);", ",(,)", 2, decreasing));
}

TEST(PluginIniFile, ReadsSectionKeysNumbersAndSwitches) {
  dbtest::TempDir dir;
  dbtest::writeFile(dir.path() / "p.ini",
                    "; comment\n# other\n[other]\nhost=elsewhere\n[Config]\n"
                    "Host = db.example\r\npassword=\"a b\"\nport=0x10\noctal=010\nbad=12x\n"
                    "logging=Yes\noff=false\nodd=maybe\n");
  const auto ini = kl3plugin::IniFile::load((dir.path() / "p.ini").string());
  ASSERT_TRUE(ini.has_value());
  // The file has [Config] and Host, so names are matched without regard to case. The host under
  // [other] must not leak in, and the carriage return at the line end is not part of the value.
  EXPECT_EQ(ini->getString("config:host", "d"), "db.example");
  EXPECT_EQ(ini->getString("config:password", "d"), "a b");
  EXPECT_EQ(ini->getString("config:missing", "d"), "d");
  EXPECT_EQ(ini->getInt("config:port", 1), 16);
  // The prefix picks the base: 0x10 is read as 16 and 010 as 8.
  EXPECT_EQ(ini->getInt("config:octal", 1), 8);
  EXPECT_EQ(ini->getInt("config:bad", 7), 12);  // read as far as it goes, as iniparser does
  EXPECT_TRUE(ini->getBool("config:logging", false));
  EXPECT_FALSE(ini->getBool("config:off", true));
  // A word that is neither yes nor no leaves the caller's default in place.
  EXPECT_TRUE(ini->getBool("config:odd", true));
  EXPECT_FALSE(kl3plugin::IniFile::load((dir.path() / "none.ini").string()).has_value());
}

}  // namespace

namespace {

// A statement whose server never answers: the watch cuts its socket once
// the limit is up, the blocked read returns, and the guard says so. A
// statement answered in time keeps its socket, also past the limit.
TEST(StatementWatchdog, CutsTheSocketOfAStatementThatRunsPastItsLimit) {
  kl3plugin::StatementWatchdog watchdog;
  int answered[2];
  int silent[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, answered), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, silent), 0);
  // The answer is waiting before the watch starts, so the read below returns at once, well within
  // the limit.
  ASSERT_EQ(write(answered[1], "x", 1), 1);
  kl3plugin::StatementWatchdog::Guard inTime = watchdog.watch(answered[0], std::chrono::milliseconds(50));
  kl3plugin::StatementWatchdog::Guard tooLate = watchdog.watch(silent[0], std::chrono::milliseconds(50));
  char byte = 0;
  EXPECT_EQ(read(answered[0], &byte, 1), 1);
  EXPECT_FALSE(inTime.end());
  // A result of 0 is end of stream, although the test has not closed the other end. The read
  // blocks until then, which also carries the test past the first statement's limit.
  EXPECT_EQ(read(silent[0], &byte, 1), 0);  // returns once the limit is up
  // end() returns true when the limit cut the statement off, which lets a caller tell a timeout
  // from a connection lost for other reasons.
  EXPECT_TRUE(tooLate.end());
  // The limit of the first has passed meanwhile: its socket still works.
  EXPECT_EQ(write(answered[1], "y", 1), 1);
  EXPECT_EQ(read(answered[0], &byte, 1), 1);
  for (const int fd : {answered[0], answered[1], silent[0], silent[1]}) close(fd);
  // No limit, no watch.
  EXPECT_FALSE(watchdog.watch(0, std::chrono::milliseconds(0)).end());
}

// Ending and committing are separate questions: COMMIT and ROLLBACK both close the transaction,
// but just the first commits. Rolling back to a savepoint leaves the transaction open, so it must
// not count as an end, with or without the word SAVEPOINT.
TEST(TransactionWords, BeginsEndsAndSavepoints) {
  using kl3plugin::TransactionWord;
  const struct {
    const char* statement;
    TransactionWord word;
    bool commits;
  } cases[] = {
      {"BEGIN", TransactionWord::Begin, false},
      {"  start transaction", TransactionWord::Begin, false},
      {"COMMIT", TransactionWord::End, true},
      {"end", TransactionWord::End, true},
      {"ROLLBACK", TransactionWord::End, false},
      {"ROLLBACK TO SAVEPOINT a", TransactionWord::None, false},
      {"rollback to a", TransactionWord::None, false},
      {"INSERT INTO t VALUES (1)", TransactionWord::None, false},
      {"", TransactionWord::None, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kl3plugin::transactionWord(c.statement), c.word) << c.statement;
    EXPECT_EQ(kl3plugin::commitsTransaction(c.statement), c.commits) << c.statement;
  }
}

}  // namespace
