// Memory and time of a snapshot deploy onto a running kl3server (SQLite):
// the default server's own snapshot grown to 25,000 and 100,000 channels
// (blocks of a top-level channel with 99 subchannels, each record as the
// server writes its default channel), deployed onto server 1 by a
// ServerQuery session. Each case runs on a fresh server and prints the
// decompressed text size, the peak growth of the server's resident memory
// during the deploy over its resident size before it (VmHWM after the peak
// was reset, minus VmRSS), that growth as a ratio to the text size (the
// figure that compares across machines), the same for the growth that stays
// once the server has settled (the running server holding the deployed
// channels) and for the difference (what the deploy itself needed above
// what stays), and the time per channel, with the ratio of the largest
// case's time per channel to the smallest's (1 for a deploy that scales
// linearly).
//
//   bench_snapshot_deploy [--channels=N,N,...]
//
// The server is started from this program's own folder (build/bin); its SQL
// scripts come from the source tree (KL3_SOURCE_DIR overrides it).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/query_answer.h"
#include "app/query_line.h"
#include "app/server_process.h"
#include "common/text/command_escape.h"
#include "server/records/snapshot_codec.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "deploy-benchmark-secret";
constexpr uint64_t kBlock = 100;  // a top-level channel and its 99 subchannels
constexpr uint64_t kFirstId = 1000000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status in KiB.
uint64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  fail("no " + field + " in /proc/" + std::to_string(pid) + "/status");
}

// The record's tokens, in order, by name.
struct Record {
  std::vector<std::string> names;
  std::map<std::string, std::string> values;  // name -> "=value" or "" for a bare name
  void set(const std::string& name, const std::string& value) {
    if (!values.contains(name)) names.push_back(name);
    values[name] = "=" + value;
  }
  std::string text() const {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name + values.at(name);
    return out;
  }
};

Record parseRecord(const std::string& text) {
  Record record;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string token = text.substr(at, end - at);
    const size_t equals = token.find('=');
    const std::string name = token.substr(0, equals);
    record.names.push_back(name);
    record.values[name] = equals == std::string::npos ? "" : token.substr(equals);
    at = end + 1;
  }
  return record;
}

// The snapshot text with `channels` channels: the default channel first,
// then blocks of a top-level channel and its subchannels.
std::string grownSnapshot(const std::string& text, uint64_t channels) {
  const size_t begin = text.find("begin_channels ");
  const size_t firstEnd = text.find('|', begin);
  const size_t end = text.find("|end_channels");
  if (begin == std::string::npos || end == std::string::npos) fail("no channel section in the snapshot");
  const std::string first = text.substr(begin + 15, firstEnd - begin - 15);
  const Record defaultChannel = parseRecord(first);
  const std::string defaultId = defaultChannel.values.at("channel_id").substr(1);

  std::string grown = text.substr(0, firstEnd);
  std::string previousTop = defaultId;
  std::string previousChild;
  for (uint64_t i = 1; i < channels; ++i) {
    Record record = defaultChannel;
    const uint64_t id = kFirstId + i;
    const bool top = (i - 1) % kBlock == 0;
    record.set("channel_id", std::to_string(id));
    record.set("channel_pid", top ? "0" : previousTop);
    record.set("channel_order", top ? previousTop : (previousChild.empty() ? "0" : previousChild));
    record.set("channel_name", "Channel\\s" + std::to_string(i));
    record.set("channel_flag_default", "0");
    char uuid[48];  // room for a 20-digit count, though the tail stays 12 digits here
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(i));
    record.set("channel_unique_identifier", uuid);
    grown += "|" + record.text();
    if (top) {
      previousTop = std::to_string(id);
      previousChild.clear();
    } else {
      previousChild = std::to_string(id);
    }
  }
  grown += text.substr(end);
  return grown;
}

struct Result {
  uint64_t channels = 0;
  size_t textBytes = 0;
  double growthMiB = 0;
  double ratio = 0;
  double settledRatio = 0;  // growth that stays / text
  double workingRatio = 0;  // peak growth above what stays / text
  double usPerChannel = 0;
};

Result runCase(uint64_t channels) {
  TempDir dir;
  ServerProcess process(dir.path(), {std::string("serveradmin_password=") + kPassword});
  if (!process.started() || !process.waitUntilRunning()) fail("kl3server did not start: " + process.err());
  QueryLine query(process.queryPort());
  for (const std::string& line : {std::string("login serveradmin ") + kPassword, std::string("use sid=1")})
    if (query.command(line).find("error id=0 ") == std::string::npos) fail(line + " failed");
  const std::string created = query.command("serversnapshotcreate");
  std::string frame, text;
  if (snapshot_codec::fromBase64(unescapeCommandString(query_answer::fieldOf(created, "data")), frame) != 0 ||
      snapshot_codec::decompress(frame, size_t{1} << 30, text) != 0)
    fail("the server's snapshot did not decode: " + created.substr(0, 200));

  Result result;
  result.channels = channels;
  const std::string grown = grownSnapshot(text, channels);
  result.textBytes = grown.size();
  std::string payload;
  if (snapshot_codec::compress(grown, payload, 3) != 0) fail("compression failed");
  const std::string command =
      "serversnapshotdeploy version=3 data=" + escapeCommandString(snapshot_codec::toBase64(payload));

  // The server settles after its start, then its peak is reset and read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t before = statusKiB(process.pid(), "VmRSS");
  {
    std::ofstream reset("/proc/" + std::to_string(process.pid()) + "/clear_refs");
    reset << "5";
  }
  if (statusKiB(process.pid(), "VmHWM") > before + 1024) fail("the peak of resident memory could not be reset");
  const auto started = Clock::now();
  const std::string answer = query.command(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (query_answer::resultLine(answer).rfind("error id=0 ", 0) != 0)
    fail("the deploy failed: " + answer.substr(0, 300));
  const uint64_t peak = statusKiB(process.pid(), "VmHWM");
  const std::string list = query.command("channellist");
  uint64_t listed = 0;
  for (size_t at = 0; (at = list.find("cid=", at)) != std::string::npos; ++at) ++listed;
  if (listed < channels) fail("the deployed server lists " + std::to_string(listed) + " channels");

  // The manager gives freed heap back a few seconds after a burst.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const uint64_t settled = statusKiB(process.pid(), "VmRSS");

  const auto overText = [&](uint64_t kib) {
    return static_cast<double>(kib) * 1024.0 / static_cast<double>(result.textBytes);
  };
  result.growthMiB = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  result.ratio = overText(peak > before ? peak - before : 0);
  result.settledRatio = overText(settled > before ? settled - before : 0);
  result.workingRatio = overText(peak > settled ? peak - settled : 0);
  result.usPerChannel = seconds * 1e6 / static_cast<double>(channels);
  return result;
}

std::vector<uint64_t> parseCounts(int argc, char** argv) {
  std::vector<uint64_t> counts{25000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--channels=", 0) != 0) fail("usage: bench_snapshot_deploy [--channels=N,N,...]");
    counts.clear();
    for (size_t at = 11; at < arg.size();) {
      const size_t end = std::min(arg.find(',', at), arg.size());
      const uint64_t count = std::strtoull(arg.substr(at, end - at).c_str(), nullptr, 10);
      if (count < 2 || count > 1000000) fail("channel counts from 2 to 1000000");
      counts.push_back(count);
      at = end + 1;
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its servers with it
  const std::vector<uint64_t> counts = parseCounts(argc, argv);
  setenv("KL3_SOURCE_DIR", KL3_SOURCE_TREE, 0);
  // A large deploy takes longer than the tests' waits.
  setenv("KL3_TEST_SLOWDOWN", "50", 0);
  std::printf("%9s %10s %16s %14s %15s %15s %14s\n", "channels", "text MiB", "peak growth MiB", "growth / text",
              "stays / text", "working / text", "us / channel");
  std::vector<Result> results;
  for (uint64_t count : counts) {
    const Result result = runCase(count);
    std::printf("%9llu %10.1f %16.1f %14.2f %15.2f %15.2f %14.1f\n", static_cast<unsigned long long>(result.channels),
                static_cast<double>(result.textBytes) / (1024.0 * 1024.0), result.growthMiB, result.ratio,
                result.settledRatio, result.workingRatio, result.usPerChannel);
    std::fflush(stdout);
    results.push_back(result);
  }
  if (results.size() > 1 && results.front().usPerChannel > 0)
    std::printf("time per channel, %llu / %llu channels = %.2f\n",
                static_cast<unsigned long long>(results.back().channels),
                static_cast<unsigned long long>(results.front().channels),
                results.back().usPerChannel / results.front().usPerChannel);
  return 0;
}
