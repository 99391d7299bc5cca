// Start-up at scale: the real kl3server started on a fresh database and on
// databases with 1, 200 and 1,000 stored virtual servers. Each start prints
// the time from starting the process to an open ServerQuery port, the time
// until every stored server runs (hostinfo's virtualservers_running_total),
// and the cost per server: the time the servers take behind the open port,
// divided by their number. Then the ratio of that cost at the largest count
// to the one at 200 (1.00: each server costs the same however many there
// are) and whether every server ran within the largest count times the
// cost at 200, 20% allowed. Figures are medians of --rounds starts; the load
// average of the machine is printed before and after, since shared machines
// make start times noisy.
//
// The database grows within the run: the fresh start makes the default
// server, then servercreate adds servers up to each count (not timed).
// Growing to 1,000 takes minutes; with --keep=DIR an SQLite run keeps each
// grown database in DIR and a later run starts from it.
//
//   bench_start [--database=sqlite|postgresql|mariadb] [--counts=1,200,1000] [--rounds=3] [--keep=DIR]
//
// PostgreSQL and MariaDB are reached through the services that
// scripts/db-services.sh starts (its KL3_PG_* and KL3_MARIADB_* variables).
// The server is started from this program's own folder (build/bin); its SQL
// scripts come from the source tree (KL3_SOURCE_DIR overrides it).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/query_line.h"
#include "benchmark_arguments.h"
#include "median.h"
#include "app/server_database.h"
#include "app/server_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kAdminPassword = "start-benchmark-admin";
// A start that has not opened its port or run its servers by then failed.
constexpr std::chrono::seconds kGiveUp{600};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "start benchmark: %s\n", what.c_str());
  std::exit(1);
}

struct Settings {
  DatabaseKind database = DatabaseKind::sqlite;
  std::vector<int> counts{1, 200, 1000};
  int rounds = 3;
  std::filesystem::path keep;  // empty: grown databases are not kept
};

struct StartFigures {
  double portMs = 0;
  double runningMs = 0;
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

uint64_t runningServers(QueryLine& admin) {
  static const std::regex running("virtualservers_running_total=(\\d+)");
  const std::string answer = admin.command("hostinfo");
  std::smatch found;
  if (!std::regex_search(answer, found, running)) fail("hostinfo did not answer: " + answer);
  return std::stoull(found[1]);
}

class Bench {
 public:
  explicit Bench(const Settings& settings) : m_settings(settings) {
    std::filesystem::copy(sourceSqlDirectory(), m_dir.path() / "sql", std::filesystem::copy_options::recursive);
    m_database = std::make_unique<ServerDatabase>(settings.database, m_dir.path());
    if (*m_database->envPrefix() != '\0') {
      const std::optional<plugintest::DbService> service = plugintest::dbService(m_database->envPrefix());
      if (!service)
        fail(std::string("no ") + databaseKindName(settings.database) +
             " service: run scripts/db-services.sh (kl3_db_start) first");
      std::string failure;
      if (!m_database->create(*service, failure)) fail("cannot make the scratch database: " + failure);
    }
  }

  // Starts the server, times its port and its servers, stops it.
  StartFigures start(uint64_t servers) {
    const auto began = Clock::now();
    ServerProcess process(m_dir.path(), arguments());
    if (!process.started()) fail("kl3server did not start");
    while (!tcpPortAccepts(process.queryPort())) {
      if (Clock::now() - began > kGiveUp) fail("the ServerQuery port did not open: " + process.err());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    StartFigures figures;
    figures.portMs = msSince(began);
    QueryLine admin(process.queryPort());
    if (admin.command(std::string("login serveradmin ") + kAdminPassword).find("error id=0") == std::string::npos)
      fail("the administrator login failed");
    while (runningServers(admin) < servers) {
      if (Clock::now() - began > kGiveUp) fail("not every server came up: " + serverLogs(m_dir.path()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figures.runningMs = msSince(began);
    if (process.stopWith(SIGTERM) != 0) fail("kl3server did not stop cleanly: " + process.err());
    return figures;
  }

  // Adds servers with servercreate until `servers` are stored.
  void grow(uint64_t servers) {
    ServerProcess process(m_dir.path(), arguments());
    QueryLine admin(process.queryPort());
    if (admin.command(std::string("login serveradmin ") + kAdminPassword).find("error id=0") == std::string::npos)
      fail("the administrator login failed");
    for (uint64_t stored = storedServers(admin); stored < servers; ++stored) {
      const std::string answer = admin.command("servercreate virtualserver_name=bench\\s" + std::to_string(stored));
      if (answer.find("error id=0") == std::string::npos) fail("servercreate failed: " + answer);
    }
    if (process.stopWith(SIGTERM) != 0) fail("kl3server did not stop cleanly: " + process.err());
  }

  // SQLite only: the database file kept for `servers`, copied in or out.
  bool restore(uint64_t servers) {
    const std::filesystem::path kept = keptFile(servers);
    if (kept.empty() || !std::filesystem::exists(kept)) return false;
    std::filesystem::copy_file(kept, m_dir.path() / "kl3server.sqlitedb",
                               std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  void store(uint64_t servers) {
    const std::filesystem::path kept = keptFile(servers);
    if (kept.empty()) return;
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::copy_file(m_dir.path() / "kl3server.sqlitedb", kept,
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::vector<std::string> arguments() const {
    std::vector<std::string> args = m_database->serverArguments();
    args.push_back(std::string("serveradmin_password=") + kAdminPassword);
    return args;
  }

  static uint64_t storedServers(QueryLine& admin) {
    const std::string answer = admin.command("serverlist -short");
    uint64_t count = 0;
    for (size_t at = answer.find("virtualserver_id="); at != std::string::npos;
         at = answer.find("virtualserver_id=", at + 1))
      ++count;
    return count;
  }

  std::filesystem::path keptFile(uint64_t servers) const {
    if (m_settings.keep.empty() || m_settings.database != DatabaseKind::sqlite) return {};
    return m_settings.keep / ("servers_" + std::to_string(servers) + ".sqlitedb");
  }

  const Settings& m_settings;
  TempDir m_dir;
  std::unique_ptr<ServerDatabase> m_database;
};

Settings parseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return optionValue(arg, name); };
    if (auto v = value("--database")) {
      if (*v == "sqlite") s.database = DatabaseKind::sqlite;
      else if (*v == "postgresql") s.database = DatabaseKind::postgresql;
      else if (*v == "mariadb") s.database = DatabaseKind::mariadb;
      else fail("unknown database " + *v);
    } else if (auto c = value("--counts")) {
      s.counts = numberList(*c);
    } else if (auto r = value("--rounds")) {
      s.rounds = std::max(1, std::atoi(r->c_str()));
    } else if (auto k = value("--keep")) {
      s.keep = std::filesystem::absolute(*k);
    } else {
      fail(
          "usage: bench_start [--database=sqlite|postgresql|mariadb] [--counts=1,200,1000] [--rounds=3] "
          "[--keep=DIR]");
    }
  }
  std::sort(s.counts.begin(), s.counts.end());
  if (s.counts.empty() || s.counts.front() < 1) fail("counts start at 1");
  return s;
}

void printRow(const char* label, const StartFigures& figures, uint64_t servers) {
  const double behindMs = std::max(0.0, figures.runningMs - figures.portMs);
  std::printf("%-10s %12.0f %16.0f %18.2f\n", label, figures.portMs, figures.runningMs,
              servers > 0 ? behindMs / static_cast<double>(servers) : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its servers with it
  const Settings settings = parseArguments(argc, argv);
  std::printf("kl3server start-up, %s, median of %d starts; load average before: %s\n",
              databaseKindName(settings.database), settings.rounds, loadAverage().c_str());
  std::printf("%-10s %12s %16s %18s\n", "servers", "port (ms)", "all running (ms)", "per server (ms)");

  Bench bench(settings);
  // The fresh start makes the default server: one stored server.
  const bool restored = bench.restore(1);
  if (!restored) {
    const StartFigures fresh = bench.start(1);
    printRow("fresh", fresh, 1);
    bench.store(1);
  } else {
    std::printf("%-10s (kept database: no fresh start)\n", "fresh");
  }

  std::vector<std::pair<int, StartFigures>> results;
  for (int count : settings.counts) {
    if (!bench.restore(static_cast<uint64_t>(count))) {
      bench.grow(static_cast<uint64_t>(count));
      bench.store(static_cast<uint64_t>(count));
    }
    std::vector<double> port, running;
    for (int round = 0; round < settings.rounds; ++round) {
      const StartFigures figures = bench.start(static_cast<uint64_t>(count));
      port.push_back(figures.portMs);
      running.push_back(figures.runningMs - figures.portMs);
    }
    StartFigures middle{median(port), 0};
    middle.runningMs = middle.portMs + median(running);
    results.emplace_back(count, middle);
    printRow(std::to_string(count).c_str(), middle, static_cast<uint64_t>(count));
  }

  // The cost per server at the largest count against the one at 200.
  const auto at200 = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.first == 200; });
  const auto& largest = results.back();
  if (at200 != results.end() && largest.first > 200) {
    auto perServer = [](const std::pair<int, StartFigures>& r) {
      return (r.second.runningMs - r.second.portMs) / r.first;
    };
    const double ratio = perServer(largest) / perServer(*at200);
    std::printf("ratio per server, %d servers / 200 servers: %.2f\n", largest.first, ratio);
    const double bound = largest.first * perServer(*at200) * 1.2;
    std::printf("every server running %.0f ms after the port opened, bound %d x %.2f ms x 1.2 = %.0f ms: %s\n",
                largest.second.runningMs - largest.second.portMs, largest.first, perServer(*at200), bound,
                largest.second.runningMs - largest.second.portMs <= bound ? "within" : "over");
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  return 0;
}
