// Test host: runs the server library like kl3server, but with the voice
// callbacks set. Each callback becomes one line on standard output:
//   talker-added <server id> <client id>
//   voice <server id> <client id> <bytes> <sample rate> <silent 0|1> <steady ms>
//   talker-removed <server id> <client id>

#include <cstdio>
#include <mutex>

#include "app/program_entry.h"
#include "common/time/steady_clock.h"
#include "server/host/host_interface.h"

namespace {

std::mutex g_OutputLock;

void writeLine(const char* format, auto... values) {
  std::lock_guard<std::mutex> lock(g_OutputLock);
  std::printf(format, values...);
  std::fflush(stdout);
}

void onTalkerAdded(uint64_t serverId, uint16_t clientId) {
  writeLine("talker-added %llu %u\n", static_cast<unsigned long long>(serverId), unsigned{clientId});
}

void onTalkerRemoved(uint64_t serverId, uint16_t clientId) {
  writeLine("talker-removed %llu %u\n", static_cast<unsigned long long>(serverId), unsigned{clientId});
}

void onVoiceData(uint64_t serverId, uint16_t clientId, const int16_t* samples, int byteLength, int sampleRate) {
  bool silent = true;
  for (int i = 0; i < byteLength / 2 && silent; ++i) silent = samples[i] == 0;
  writeLine("voice %llu %u %d %d %d %llu\n", static_cast<unsigned long long>(serverId), unsigned{clientId}, byteLength,
            sampleRate, silent ? 1 : 0, static_cast<unsigned long long>(steadyNowMs()));
}

}  // namespace

int main(int argc, char** argv) {
  KL3ServerCallbacks callbacks;
  callbacks.onVoiceData = &onVoiceData;
  callbacks.onTalkerAdded = &onTalkerAdded;
  callbacks.onTalkerRemoved = &onTalkerRemoved;
  return runServerProgram(argc, argv, callbacks);
}
