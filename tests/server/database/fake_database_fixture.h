#pragma once
// A PluginDatabase on the recording fake plug-in (or another plug-in) with
// scripts in a temp directory. The fake writes every statement it receives to
// the log as "exec <index>: ...", "open <index>: ..." or "bulk <index>: ...".

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "server/database/plugin_database.h"
#include "server/db_test_support.h"

namespace dbtest {

class DatabaseFixture : public ::testing::Test {
 protected:
  void openDatabase(const std::string& plugin = "kl3db_fake_recording", const std::string& parameter = "",
                    int connections = 2) {
    // The shipped scripts that open and end transactions: a text of several
    // statements runs inside one.
    const char* source = std::getenv("KL3_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / "sql")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("transaction_", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      script(name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    dbtest::useDatabasePlugin(plugin);
    ResultCode error = 99;
    db = std::make_unique<PluginDatabase>(dir.str() + "/sql/", "create/", parameter, error);
    ASSERT_EQ(error, 0u);
    for (int i = 0; i < connections; ++i) ASSERT_TRUE(db->addConnection());
    db->setWaitFunction([this](std::chrono::milliseconds wait) { waits.push_back(wait); });
  }

  void script(const std::string& name, const std::string& content) { writeFile(dir.path() / "sql" / name, content); }

  // What reached the fake, e.g. received("exec ") -> {"exec 0: ...", ...}.
  std::vector<std::string> received(const std::string& call) const { return log.textsStartingWith(call); }

  TempDir dir;
  LogCapture log;
  std::unique_ptr<PluginDatabase> db;
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace dbtest
