// The default rows every back end gets at creation: a kl3server's first
// start on SQLite, PostgreSQL and MariaDB stores each row of sql/defaults.sql
// as it stands there, permissions above all, and the default permission set
// keeps its rule that every group with stored members is permanent while the
// default groups are not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "server_process.h"

namespace {

using Row = std::vector<std::string>;

struct Table {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

std::string trimmed(const std::string& text) {
  size_t from = 0;
  size_t to = text.size();
  while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
  while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
  return text.substr(from, to - from);
}

// The comma-separated items of `text` outside quotes, trimmed.
std::vector<std::string> splitItems(const std::string& text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      items.push_back(trimmed(current));
      current.clear();
      continue;
    }
    current += c;
  }
  items.push_back(trimmed(current));
  return items;
}

// The rows of every "INSERT INTO table (columns) VALUES (...), ...;" of a
// script, by table; comments and other statements are passed over.
std::map<std::string, Table> insertedRows(const std::filesystem::path& script) {
  std::string text;
  {
    std::istringstream lines(readWholeFile(script));
    for (std::string line; std::getline(lines, line);) {
      if (trimmed(line).rfind("--", 0) == 0) continue;
      text += line + "\n";
    }
  }
  std::map<std::string, Table> tables;
  const std::string insert = "INSERT INTO ";
  for (size_t at = text.find(insert); at != std::string::npos; at = text.find(insert, at)) {
    at += insert.size();
    const size_t open = text.find('(', at);
    const size_t close = text.find(')', open);
    const size_t values = text.find("VALUES", close);
    if (open == std::string::npos || close == std::string::npos || values == std::string::npos) break;
    Table& table = tables[trimmed(text.substr(at, open - at))];
    table.columns = splitItems(text.substr(open + 1, close - open - 1));
    // Tuples up to the semicolon outside quotes.
    bool quoted = false;
    int depth = 0;
    std::string tuple;
    size_t i = values + 6;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\'') quoted = !quoted;
      if (!quoted && c == ';') break;
      if (!quoted && c == '(' && depth++ == 0) continue;
      if (!quoted && c == ')' && --depth == 0) {
        table.rows.push_back(splitItems(tuple));
        tuple.clear();
        continue;
      }
      if (depth > 0) tuple += c;
    }
    at = i;
  }
  return tables;
}

std::string rowText(const Row& row) {
  std::string text;
  for (const std::string& item : row) text += (text.empty() ? "" : ", ") + item;
  return "(" + text + ")";
}

// Rows of `a` missing from `b`, as text.
std::vector<std::string> missingRows(std::vector<Row> a, std::vector<Row> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<Row> missing;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::vector<std::string> texts;
  for (const Row& row : missing) texts.push_back(rowText(row));
  return texts;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::map<std::string, Table> shippedDefaults() { return insertedRows(sourceSqlDirectory() / "defaults.sql"); }

// A value of the script as the database hands it back: a text literal
// without its quotes (a doubled quote inside stands for one).
std::string storedForm(const std::string& item) {
  if (item.size() < 2 || item.front() != '\'' || item.back() != '\'') return item;
  std::string text;
  for (size_t i = 1; i + 1 < item.size(); ++i) {
    text += item[i];
    if (item[i] == '\'' && item[i + 1] == '\'') ++i;
  }
  return text;
}

// The instance properties the first start writes over once the defaults
// are in: the schema revision, the revision of the permission set it
// brings up to date, the entropy it makes, the month it starts counting in,
// and the file-transfer port the test gives it.
const std::set<std::string> kWrittenAtFirstStart = {
    "serverinstance_database_version", "serverinstance_permissions_version", "serverinstance_server_entropy",
    "serverinstance_monthly_timestamp", "serverinstance_filetransfer_port"};

class DefaultRowsStored : public OnEveryDatabase {};

TEST_P(DefaultRowsStored, EveryRowOfTheDefaultsIsStoredAsItStands) {
  if (IsSkipped()) return;
  const std::map<std::string, Table> shipped = shippedDefaults();
  // A parse that found nothing must not pass as "no differences".
  ASSERT_GT(shipped.count("perm_server_group"), 0u);
  ASSERT_GT(shipped.at("perm_server_group").rows.size(), 500u);
  ASSERT_GT(shipped.count("perm_channel_groups"), 0u);
  ASSERT_GT(shipped.at("perm_channel_groups").rows.size(), 50u);

  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(stopServer());
  for (const auto& [name, table] : shipped) {
    SCOPED_TRACE(name);
    // Every row of the script belongs to the instance (server 0); the
    // first start adds rows of its own server beside them.
    ASSERT_NE(std::find(table.columns.begin(), table.columns.end(), "server_id"), table.columns.end());
    std::string columns;
    for (const std::string& column : table.columns) columns += (columns.empty() ? "" : ", ") + column;
    std::vector<Row> stored;
    for (const std::string& line :
         database->selectRows("SELECT " + columns + " FROM " + name + " WHERE server_id = 0")) {
      Row row;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '|');) row.push_back(field);
      while (row.size() < table.columns.size()) row.emplace_back();  // an empty last field
      stored.push_back(row);
    }
    std::vector<Row> expected;
    for (const Row& row : table.rows) {
      Row values;
      for (const std::string& item : row) values.push_back(storedForm(item));
      expected.push_back(values);
    }
    if (name == "instance_properties") {
      // The idents stay; the values the first start writes are its own.
      const auto written = [](const Row& row) { return kWrittenAtFirstStart.count(row.at(2)) != 0; };
      for (std::vector<Row>* rows : {&stored, &expected})
        for (Row& row : *rows)
          if (written(row)) row.at(3) = "(written at the first start)";
    }
    EXPECT_EQ(joined(missingRows(expected, stored)), "") << "not stored";
    EXPECT_EQ(joined(missingRows(stored, expected)), "") << "stored, but not in the defaults";
  }
}

KL3_ON_EVERY_DATABASE(DefaultRowsStored);

// Every group whose members are stored rows keeps them when a session ends:
// b_group_is_permanent 1. The default groups hold their members by default,
// never as rows, and the server refuses the flag on them.
TEST(DefaultRows, GroupsWithStoredMembersArePermanentAndTheDefaultGroupsAreNot) {
  const std::map<std::string, Table> rows = shippedDefaults();
  std::map<std::string, std::string> instance;
  for (const Row& row : rows.at("instance_properties").rows) instance[row.at(2)] = row.at(3);
  const auto property = [&](const std::string& name) {
    const std::string quoted = instance["'" + name + "'"];
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  };
  const std::set<std::string> notPermanentServer{property("serverinstance_guest_serverquery_group"),
                                                 property("serverinstance_template_serverdefault_group")};
  const std::set<std::string> notPermanentChannel{property("serverinstance_template_channeldefault_group")};

  struct Kind {
    const char* groups;
    const char* permissions;
    const std::set<std::string>& notPermanent;
  };
  for (const Kind& kind : {Kind{"groups_server", "perm_server_group", notPermanentServer},
                           Kind{"groups_channel", "perm_channel_groups", notPermanentChannel}}) {
    SCOPED_TRACE(kind.groups);
    std::map<std::string, std::string> permanent;  // group id -> value
    for (const Row& row : rows.at(kind.permissions).rows)
      if (row.at(3) == "'b_group_is_permanent'") permanent[row.at(1)] = row.at(4);
    for (const Row& group : rows.at(kind.groups).rows) {
      const std::string& id = group.at(0);
      SCOPED_TRACE("group " + id + " " + group.at(2));
      if (kind.notPermanent.count(id)) {
        EXPECT_EQ(permanent.count(id), 0u);
      } else {
        EXPECT_EQ(permanent[id], "1");
      }
    }
  }
}

}  // namespace
