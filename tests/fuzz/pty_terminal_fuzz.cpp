// The SSH editing terminal against a peer that types, changes its window and
// reads when it likes. Each record is one event, chosen by its first byte:
//   0 the peer types the rest of the record;
//   1 a window change to (byte 1, byte 2);
//   2 the peer reads the write that is waiting (if any);
//   3 the session writes the rest as one line;
//   4 the peer starts or stops reading everything at once (writes then
//     complete inside the call that started them).
// After each event the terminal's work runs. It must never have two writes
// or two receives out, never hand over more than one output buffer (or the
// session's batch) in a write, never take input while its output waits for
// the peer, and never let queued work deepen the stack.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "query/peer_transport.h"
#include "query/query_pty_terminal.h"

namespace {

struct Session {
  std::shared_ptr<Query_Pty_Terminal> terminal;
  int lines = 0;
  bool ended = false;
  void readLine() {
    terminal->read_line([this](boost::system::error_code error, std::string line, Packet_Flags) {
      if (error || line.size() > 4 * static_cast<std::size_t>(Linenoise::InputBuffer::kCapacity)) std::abort();
      ++lines;
      if (line.empty()) {
        ended = true;  // ^D on an empty line: the session would end here
        return;
      }
      readLine();
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context context;
  auto peer = std::make_shared<PeerTransport>(context);
  Session session;
  session.terminal = Query_Pty_Terminal::create(
      context, [] { return std::string("fuzz> "); }, peer, 80, 24);
  session.readLine();
  const auto run = [&] {
    context.restart();
    context.poll();
  };
  run();
  std::size_t largestBatch = 0;
  FuzzRecords records(data, size);
  while (!records.done()) {
    const std::vector<uint8_t> record = records.next();
    if (record.empty()) continue;
    const std::string rest(record.begin() + 1, record.end());
    switch (record[0] % 5) {
      case 0: {
        // While a write waits for the peer, nothing more is taken from it.
        const bool held = peer->writeHeld();
        const std::size_t before = peer->typed.size() + rest.size();
        peer->type(rest);
        run();
        if (held && peer->writeHeld() && peer->typed.size() + Query_Pty_Terminal::kInputSize < before) std::abort();
        break;
      }
      case 1:
        peer->resize(record.size() > 1 ? record[1] : 0, record.size() > 2 ? record[2] : 0);
        break;
      case 2:
        peer->read();
        break;
      case 3:
        if (!session.ended) {
          largestBatch = std::max(largestBatch, rest.size() + 2);
          session.terminal->write_lines({rest}, [](boost::system::error_code) {});
        }
        break;
      case 4:
        peer->reading = !peer->reading;
        break;
    }
    run();
    if (peer->overlapping != 0) std::abort();
    if (peer->largestWrite > std::max(Query_Pty_Terminal::kOutputSize, largestBatch)) std::abort();
    if (peer->depthSpread() > 64 * 1024) std::abort();
  }
  // Whatever is left drains when the peer reads.
  for (int i = 0; i < 100000 && peer->read(); ++i) run();
  return 0;
}
