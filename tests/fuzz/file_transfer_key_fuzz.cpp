// The file-transfer port's key read: a client connects to the service on a
// loopback port, sends the input and closes its sending side. The service
// reads the 32-byte key; when the key names an upload waiting for its
// client, the bytes after it are the upload. One upload waits under the key
// of transfer 1 for every input, so inputs that start with that key reach the
// transfer behind it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/filetransfer/file_transfer_harness.h"
#include "log/log.h"

namespace {
constexpr uint64_t kUploadSize = 64;

filetransfer::test::FileTransferHarness& harness() {
  // Never destroyed: the service's I/O thread runs to the end of the process.
  static auto* made = new filetransfer::test::FileTransferHarness();
  return *made;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logMaxLevel = LOG_CRITICAL;  // log lines are built only to be dropped: skip them
  if (harness().constructionError() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  filetransfer::test::FileTransferHarness& h = harness();
  h.upload("upload", kUploadSize, 1, true).ignore();  // refused while the last one still waits: that one serves
  // Each connection leaves its address pair waiting for a while after the
  // close: the sources take turns over 127.0.1.1 .. 127.0.64.254 so a long
  // run never runs out of pairs.
  static uint32_t turn = 0;
  const uint32_t source = (127u << 24) | ((1 + turn / 254 % 64) << 8) | (1 + turn % 254);
  ++turn;
  PortClient client(h.port(), source);
  if (!client.connected()) {
    std::fprintf(stderr, "connect failed: %s\n", std::strerror(client.connectError()));
    std::abort();
  }
  client.send(std::string(reinterpret_cast<const char*>(data), size));
  client.closeSending();
  // The service closes every connection once the key read and the upload end.
  if (!client.readToEnd(std::chrono::seconds(30)).has_value()) std::abort();
  h.tick();
  h.forgetReports();
  return 0;
}
