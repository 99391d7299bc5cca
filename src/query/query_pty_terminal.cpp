#include "query/query_pty_terminal.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "query/query_client.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How deep the input step may run inline (a write that completes at once
// re-enters it) before it goes through the strand's queue instead.
thread_local int inputStepDepth = 0;
constexpr int kMaxInlineSteps = 64;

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
  static std::mutex lock;
  static std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const std::vector<std::string>> current;
  {
    std::lock_guard guard(lock);
    current = names;
  }
  if (!current) {
    auto made = loadCompletions();
    std::lock_guard guard(lock);
    if (!names) names = std::move(made);
    current = names;
  }
  std::vector<std::string> matches;
  for (const std::string& name : *current) {
    if (name.size() > word.size() && name.compare(0, word.size(), word) == 0) matches.push_back(name);
  }
  return matches;
}

Query_Pty_Terminal::Query_Pty_Terminal(asio::io_context& context, Query_Client& session,
                                       std::weak_ptr<Query_Transport> transport, int width, int height)
    : Query_Terminal(std::move(transport)),
      m_Strand(asio::make_strand(context)),
      m_Session(session),
      m_Completion(queryCommandCompletions),
      m_Width(width),
      m_Height(height) {}

std::shared_ptr<Query_Pty_Terminal> Query_Pty_Terminal::create(asio::io_context& context, Query_Client& session,
                                                               std::weak_ptr<Query_Transport> transport, int width,
                                                               int height) {
  std::shared_ptr<Query_Pty_Terminal> terminal(new Query_Pty_Terminal(context, session, transport, width, height));
  if (auto live = transport.lock()) {
    std::weak_ptr<Query_Pty_Terminal> weak = terminal;
    live->set_resize_handler([weak](int w, int h) {
      if (auto self = weak.lock()) asio::dispatch(self->m_Strand, [self, w, h] { self->onResize(w, h); });
    });
  }
  return terminal;
}

std::string Query_Pty_Terminal::promptText() const {
  std::string prompt = m_Session.loginNameText();
  const uint64_t serverId = m_Session.serverId();
  if (serverId == 0) return prompt + "> ";
  const char* status = "unknown";
  switch (m_Session.serverStatus()) {
    case 1: status = "shutting down"; break;
    case 2: status = "online"; break;
    case 3: status = "offline"; break;  // running only virtually, for query sessions
    case 4: status = "booting"; break;
    case 5: status = "deploying"; break;
    default: break;
  }
  return prompt + "@" + m_Session.voicePortText() + "(" + std::to_string(serverId) + "):" + status + "> ";
}

void Query_Pty_Terminal::read_line(ReadLineHandler handler) {
  asio::dispatch(m_Strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->beginLine(std::move(handler));
  });
}

void Query_Pty_Terminal::beginLine(ReadLineHandler handler) {
  m_Editor = std::make_unique<Linenoise::InputBuffer>(promptText(), m_Width, m_Height, m_History, m_Completion);
  Linenoise::IO io(m_Output.data(), m_Output.size());
  m_Editor->begin_line(io);
  auto bytes = std::make_shared<const std::string>(m_Output.data(), io.written);
  send(std::move(bytes), [self = shared_from_this(), handler = std::move(handler)](const error_code& error) mutable {
    if (error) {
      handler(error, std::string(), PACKET_FLAGS_NONE);
      return;
    }
    self->inputStep(std::move(handler));
  });
}

void Query_Pty_Terminal::inputStep(ReadLineHandler handler) {
  if (inputStepDepth >= kMaxInlineSteps) {
    asio::post(m_Strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
      self->inputStep(std::move(handler));
    });
    return;
  }
  ++inputStepDepth;
  struct Leave {
    ~Leave() { --inputStepDepth; }
  } leave;

  if (m_ReadPos < m_Filled) {
    Linenoise::IO io(m_Output.data(), m_Output.size());
    bool finished = false;
    while (m_ReadPos < m_Filled && !finished && io.free >= kOutputReserve) {
      finished = m_Editor->feed_byte(io, static_cast<uint8_t>(m_Input[m_ReadPos++]));
    }
    auto bytes = std::make_shared<const std::string>(m_Output.data(), io.written);
    send(std::move(bytes),
         [self = shared_from_this(), finished, handler = std::move(handler)](const error_code& error) mutable {
           self->onLineWritten(error, finished, std::move(handler));
         });
    return;
  }
  auto transport = m_Transport.lock();
  if (!transport) {
    handler(asio::error::eof, std::string(), PACKET_FLAGS_NONE);
    return;
  }
  transport->read_some(m_Input.data(), m_Input.size(),
                       [self = shared_from_this(), handler = std::move(handler)](const error_code& error,
                                                                                 std::size_t bytes) mutable {
                         asio::dispatch(self->m_Strand, [self, error, bytes, handler = std::move(handler)]() mutable {
                           if (error) {
                             handler(error, std::string(), PACKET_FLAGS_NONE);
                             return;
                           }
                           self->m_ReadPos = 0;
                           self->m_Filled = bytes;
                           self->inputStep(std::move(handler));
                         });
                       });
}

void Query_Pty_Terminal::onLineWritten(const error_code& error, bool finished, ReadLineHandler handler) {
  if (error) {
    handler(error, std::string(), PACKET_FLAGS_NONE);
    return;
  }
  if (!finished) {
    inputStep(std::move(handler));
    return;
  }
  std::string line = m_Editor->text();
  m_LastResult = m_Editor->result();
  m_Editor.reset();
  if (line.empty() && m_LastResult != Linenoise::InputBuffer::endOfInput) {
    // Enter on an empty line or ^C: a fresh prompt, nothing delivered.
    beginLine(std::move(handler));
    return;
  }
  // ^D on an empty line delivers the empty line, which ends the session.
  if (!line.empty()) m_History.add(line);
  handler(error_code(), std::move(line), PACKET_FLAGS_NONE);
}

void Query_Pty_Terminal::onResize(int width, int height) {
  m_Width = width;
  m_Height = height;
  if (!m_Editor) return;  // the next prompt takes the new size
  Linenoise::IO io(m_Output.data(), m_Output.size());
  m_Editor->resize(io, width, height);
  if (m_Transport.expired()) return;
  send(std::make_shared<const std::string>(m_Output.data(), io.written), [](const error_code& error) {
    if (error) logMessage("writing data for screen resize failed", LOG_ERROR, "Query", 0);
  });
}

void Query_Pty_Terminal::write_lines(const std::vector<std::string>& lines, WriteHandler handler) {
  auto bytes = std::make_shared<std::string>();
  for (const std::string& line : lines) {
    bytes->append(line);
    bytes->append(kQueryPtyLineEnd);
  }
  asio::dispatch(m_Strand, [self = shared_from_this(), bytes, handler = std::move(handler)]() mutable {
    self->send(std::move(bytes), std::move(handler));
  });
}

void Query_Pty_Terminal::send(std::shared_ptr<const std::string> bytes, WriteHandler handler) {
  m_Sends.emplace_back(std::move(bytes), std::move(handler));
  if (!m_Sending) sendNext();
}

void Query_Pty_Terminal::sendNext() {
  // m_Sending stays set while a handler runs, so a send from inside it
  // queues behind instead of starting a second write.
  m_Sending = true;
  while (!m_Sends.empty()) {
    // Named copies, not a structured binding: clang 14 (the fuzz build)
    // cannot capture a binding in the write's handler.
    std::shared_ptr<const std::string> bytes = std::move(m_Sends.front().first);
    WriteHandler handler = std::move(m_Sends.front().second);
    m_Sends.pop_front();
    if (auto transport = m_Transport.lock()) {
      QueryBufferList buffers{asio::buffer(*bytes)};
      transport->write(std::move(buffers), [self = shared_from_this(), bytes, handler = std::move(handler)](
                                               const error_code& error) mutable {
        asio::dispatch(self->m_Strand, [self, error, handler = std::move(handler)] {
          handler(error);
          self->sendNext();
        });
      });
      return;
    }
    handler(asio::error::eof);
  }
  m_Sending = false;
}
