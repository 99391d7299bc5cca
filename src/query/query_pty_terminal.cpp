/*
 * Drives a line editor over an asynchronous transport and supplies its prompt text and command
 * completions. A read request stores its handler and runs the loop, which writes the prompt,
 * receives bytes, feeds them to the editor and writes the echo until a line is finished. Batches
 * of output lines and window changes enter the same loop and go ahead of further input. The kind
 * of the write in flight doubles as the lock of the loop: while it is set the loop does nothing,
 * and the write's completion clears it and runs the loop again.
 */
#include "query/query_pty_terminal.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <filesystem>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "thread/mutex.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An unreadable directory gives an empty list, not a null pointer, so the caller keeps it like any
// other result and does not try the directory again.
std::shared_ptr<const std::vector<std::string>> loadCompletions() {
  const std::string path =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::serverquerydocs_path);
  auto names = std::make_shared<std::vector<std::string>>();
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) {
    logMessage("unable to iterate " + path + ", tab completions will be unavailable.", LOG_ERROR, "Query", 0);
    return names;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing; the names read so far are still sorted and used.
    if (ec) break;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->path().extension() != ".txt") continue;
    names->push_back(it->path().stem().string());
  }
  std::sort(names->begin(), names->end());
  return names;
}

}  // namespace

std::vector<std::string> queryCommandCompletions(const std::string& word) {
  // Made once per process; when two sessions make it at once, the first one
  // kept is used by all.
  static Mutex lock;
  static std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const std::vector<std::string>> current;
  {
    // The lock covers only the copy of the pointer. The directory is read without it, so a slow
    // disk does not hold up sessions that already have the list.
    LockGuard guard(lock);
    current = names;
  }
  if (!current) {
    auto made = loadCompletions();
    LockGuard guard(lock);
    if (!names) names = std::move(made);
    current = names;
  }
  std::vector<std::string> matches;
  for (const std::string& name : *current) {
    // For "ab" the name "abc" matches and "ab" itself does not, as there is nothing left to
    // complete. An empty word matches every name that is not empty.
    if (name.size() > word.size() && name.compare(0, word.size(), word) == 0) matches.push_back(name);
  }
  return matches;
}

// Login "admin" on server 1 with port "7000" and status 2 gives "admin@7000(1):online> "; with
// server id 0 it is "admin> ". A status outside 1 to 5 reads "unknown".
std::string queryPromptText(const std::string& loginName, uint64_t serverId, const std::string& voicePort,
                            int32_t serverStatus) {
  if (serverId == 0) return loginName + "> ";
  const char* status = "unknown";
  switch (serverStatus) {
    case 1:
      status = "shutting down";
      break;
    case 2:
      status = "online";
      break;
    case 3:
      status = "offline";
      break;  // running only virtually, for query sessions
    case 4:
      status = "booting";
      break;
    case 5:
      status = "deploying";
      break;
    default:
      break;
  }
  return loginName + "@" + voicePort + "(" + std::to_string(serverId) + "):" + status + "> ";
}

Query_Pty_Terminal::Query_Pty_Terminal(asio::io_context& context, PromptSource prompt,
                                       std::weak_ptr<Query_Transport> transport, int width, int height)
    : Query_Terminal(std::move(transport)),
      m_Strand(asio::make_strand(context)),
      m_Prompt(std::move(prompt)),
      m_Completion(queryCommandCompletions),
      m_Width(width),
      m_Height(height) {}

std::shared_ptr<Query_Pty_Terminal> Query_Pty_Terminal::create(asio::io_context& context, PromptSource prompt,
                                                               const std::weak_ptr<Query_Transport>& transport,
                                                               int width, int height) {
  // The constructor is private, so make_shared cannot be used. The shared_ptr must exist before
  // any operation runs, since each one calls shared_from_this.
  std::shared_ptr<Query_Pty_Terminal> terminal(
      new Query_Pty_Terminal(context, std::move(prompt), transport, width, height));
  if (auto live = transport.lock()) {
    std::weak_ptr<Query_Pty_Terminal> weak = terminal;
    live->set_resize_handler([weak](int w, int h) {
      // The posted call holds the terminal strongly, so it cannot die between the window change
      // and its handling.
      if (auto self = weak.lock()) asio::post(self->m_Strand, [self, w, h] { self->onResize(w, h); });
    });
  }
  return terminal;
}

// The handler stays stored until finishLine or failRead takes it. Call this again only after it
// has run, because a new handler replaces the stored one.
void Query_Pty_Terminal::read_line(ReadLineHandler handler) {
  asio::post(m_Strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->m_ReadHandler = std::move(handler);
    self->pump();
  });
}

// The text is joined before posting, so the caller's lines need not outlive this call.
void Query_Pty_Terminal::write_lines(const std::vector<std::string>& lines, WriteHandler handler) {
  std::string bytes;
  for (const std::string& line : lines) {
    bytes.append(line);
    bytes.append(kQueryPtyLineEnd);
  }
  asio::post(m_Strand, [self = shared_from_this(), bytes = std::move(bytes), handler = std::move(handler)]() mutable {
    if (self->m_LinesHandler) {
      handler(asio::error::operation_not_supported);
      return;
    }
    self->m_LinesBytes = std::move(bytes);
    self->m_LinesHandler = std::move(handler);
    self->pump();
  });
}

void Query_Pty_Terminal::pump() {
  // Each turn either starts one asynchronous operation and returns, or
  // changes state so that the next turn makes progress; completions come
  // back through the strand's queue.
  while (m_Writing == Output::none) {
    if (m_ResizePending) {
      m_ResizePending = false;
      // Without an editor there is nothing to redraw, and the next one is built with the new size.
      // A finished line is not redrawn either.
      if (m_Editor && !m_LineDone) {
        Linenoise::IO io(m_Output.data(), m_Output.size());
        m_Editor->resize(io, m_Width, m_Height);
        if (io.written > 0) {
          startWrite(Output::redraw, std::string(m_Output.data(), io.written));
          return;
        }
      }
      continue;
    }
    if (m_LinesHandler) {
      // m_LinesHandler stays set until onWritten, which is what makes write_lines refuse a second
      // batch meanwhile.
      startWrite(Output::lines, std::move(m_LinesBytes));
      m_LinesBytes.clear();
      return;
    }
    if (!m_ReadHandler) return;
    if (!m_Editor) {
      // The prompt is asked for with each new editor, so also after an empty line, and shows the
      // state of that moment.
      m_Editor = std::make_unique<Linenoise::InputBuffer>(m_Prompt(), m_Width, m_Height, m_History, m_Completion);
      Linenoise::IO io(m_Output.data(), m_Output.size());
      m_Editor->begin_line(io);
      startWrite(Output::prompt, std::string(m_Output.data(), io.written));
      return;
    }
    if (m_LineDone) {
      if (finishLine()) continue;
      return;
    }
    if (m_ReadPos < m_Filled) {
      Linenoise::IO io(m_Output.data(), m_Output.size());
      // With 8192 bytes of output and 5000 in reserve, feeding stops once more than 3192 bytes are
      // written. The first byte always finds room, so each turn makes progress. Bytes left over,
      // such as a second pasted line, wait in m_Input for a later turn.
      while (m_ReadPos < m_Filled && !m_LineDone && io.free >= kOutputReserve) {
        m_LineDone = m_Editor->feed_byte(io, static_cast<uint8_t>(m_Input[m_ReadPos++]));
      }
      if (io.written > 0) {
        startWrite(Output::echo, std::string(m_Output.data(), io.written));
        return;
      }
      continue;
    }
    // A batch of lines or a window change can run the loop while a receive is out; a second one
    // would write into the same m_Input.
    if (!m_Receiving) startReceive();
    return;
  }
}

bool Query_Pty_Terminal::finishLine() {
  m_LineDone = false;
  std::string line = m_Editor->text();
  m_LastResult = m_Editor->result();
  // Dropping the editor is what makes the loop start a new prompt for the next line.
  m_Editor.reset();
  // Enter on an empty line or ^C: a fresh prompt, nothing delivered.
  if (line.empty() && m_LastResult != Linenoise::InputBuffer::endOfInput) return true;
  // ^D on an empty line delivers the empty line, which ends the session.
  if (!line.empty()) m_History.add(line);
  ReadLineHandler handler = std::move(m_ReadHandler);
  // A moved-from std::function has no specified content. Clearing it makes the loop stop until the
  // next read_line.
  m_ReadHandler = nullptr;
  handler(error_code(), std::move(line), PACKET_FLAGS_NONE);
  return false;
}

void Query_Pty_Terminal::startWrite(Output kind, std::string bytes) {
  m_Writing = kind;
  // The transport gets a view of these bytes, not a copy, so they must stay unchanged until
  // onWritten. The loop starts no other write before that.
  m_WriteBytes = std::move(bytes);
  auto transport = m_Transport.lock();
  if (!transport) {
    // Posted rather than called, so that onWritten does not run the loop from inside itself.
    asio::post(m_Strand, [self = shared_from_this()] { self->onWritten(asio::error::eof); });
    return;
  }
  transport->write(QueryBufferList{asio::buffer(m_WriteBytes)}, [self = shared_from_this()](const error_code& error) {
    asio::post(self->m_Strand, [self, error] { self->onWritten(error); });
  });
}

void Query_Pty_Terminal::onWritten(const error_code& error) {
  const Output kind = m_Writing;
  m_Writing = Output::none;
  // A large batch of lines does not keep its memory for the whole session.
  if (m_WriteBytes.capacity() > 2 * kOutputSize) {
    std::string().swap(m_WriteBytes);
  } else {
    m_WriteBytes.clear();
  }
  switch (kind) {
    case Output::lines: {
      WriteHandler handler = std::move(m_LinesHandler);
      // Cleared before the call, so the session can hand over its next batch from inside the
      // handler.
      m_LinesHandler = nullptr;
      handler(error);
      break;
    }
    case Output::redraw:
      // A failed redraw is only logged and the read stays pending, whereas a failed prompt or echo
      // ends the read.
      if (error) logMessage("writing data for screen resize failed", LOG_ERROR, "Query", 0);
      break;
    case Output::prompt:
    case Output::echo:
      if (error) {
        failRead(error);
        return;
      }
      break;
    case Output::none:
      break;
  }
  pump();
}

void Query_Pty_Terminal::startReceive() {
  auto transport = m_Transport.lock();
  if (!transport) {
    failRead(asio::error::eof);
    return;
  }
  m_Receiving = true;
  transport->read_some(m_Input.data(), m_Input.size(),
                       [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                         // The transport may complete on another thread, so the result goes
                         // through the strand before it touches any state.
                         asio::post(self->m_Strand, [self, error, bytes] { self->onReceived(error, bytes); });
                       });
}

void Query_Pty_Terminal::onReceived(const error_code& error, std::size_t bytes) {
  m_Receiving = false;
  if (error) {
    failRead(error);
    return;
  }
  m_ReadPos = 0;
  // Overwriting the old count loses nothing, because a receive starts only after all earlier input
  // was fed.
  m_Filled = bytes;
  pump();
}

void Query_Pty_Terminal::failRead(const error_code& error) {
  ReadLineHandler handler = std::move(m_ReadHandler);
  m_ReadHandler = nullptr;
  if (handler) handler(error, std::string(), PACKET_FLAGS_NONE);
}

void Query_Pty_Terminal::onResize(int width, int height) {
  // Only the latest size counts: however many changes arrive while a write
  // is out, one redraw follows it.
  m_Width = width;
  m_Height = height;
  m_ResizePending = true;
  // If a write is out this returns at once, and onWritten picks up the pending flag.
  pump();
}
