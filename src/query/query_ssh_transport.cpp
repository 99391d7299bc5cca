#include "query/query_ssh_transport.h"

#include <poll.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/ids/error_codes.h"
#include "query/query_client.h"

// libssh 0.10 marks its message interface deprecated in favour of server
// callbacks; this transport is built on the message interface on purpose
// (one message at a time, driven by socket readiness).
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const error_code kEndOfFile = asio::error::eof;
const error_code kRefused(EFAULT, boost::system::system_category());
const error_code kSecondWrite(EOPNOTSUPP, boost::system::system_category());

// Terminal types whose users want lines as they come, without editing.
bool isPlainTerminalType(const char* type) {
  const std::string lower = [&] {
    std::string text = type != nullptr ? type : "";
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }();
  return lower == "dumb" || lower == "cons25" || lower == "emacs";
}

}  // namespace

Query_Ssh_Transport::Query_Ssh_Transport(asio::io_context& context, tcp::socket socket, ssh_session session)
    : Query_Network_Transport(context, std::move(socket)), m_DrainDeadline(context), m_Session(session) {}

Query_Ssh_Transport::~Query_Ssh_Transport() {
  if (m_Channel != nullptr) ssh_channel_free(m_Channel);
  if (m_Session != nullptr) ssh_free(m_Session);
}

void Query_Ssh_Transport::waitFor(bool writable, SocketWait* slot, const std::function<void()>& again,
                                  const std::function<void(const error_code&)>& failed) {
  auto done = std::make_shared<bool>(false);
  // The slot lets go of the continuation once the wait ended: it holds the
  // reader's or writer's handler, which may hold the transport.
  const auto finish = [this, slot, done] {
    *done = true;
    if (slot != nullptr && slot->done == done) *slot = SocketWait{};
  };
  if (slot != nullptr) *slot = writable ? SocketWait{} : SocketWait{done, again};
  m_Socket.async_wait(
      writable ? tcp::socket::wait_write : tcp::socket::wait_read,
      asio::bind_executor(m_Strand, [self = self(), done, finish, again, failed](const error_code& error) {
        if (*done) return;
        finish();
        if (error) {
          failed(error);
        } else {
          again();
        }
      }));
  // The reactor reports changes of readiness only: what arrived before the
  // wait was queued (and the library did not take) would otherwise wait for
  // the next bytes.
  pollfd probe{m_Socket.native_handle(), static_cast<short>(writable ? POLLOUT : POLLIN), 0};
  if (::poll(&probe, 1, 0) > 0) {
    asio::post(m_Strand, [self = self(), done, finish, again] {
      if (*done) return;
      finish();
      again();
    });
  }
}

void Query_Ssh_Transport::wake(SocketWait& slot) {
  if (!slot.done || *slot.done) return;
  SocketWait woken = std::move(slot);
  slot = SocketWait{};
  *woken.done = true;
  asio::post(m_Strand, [self = self(), again = std::move(woken.again)] { again(); });
}

void Query_Ssh_Transport::wakeWriteIfWindowOpened() {
  if (m_Channel != nullptr && ssh_channel_window_size(m_Channel) > 0) wake(m_WriteWait);
}

void Query_Ssh_Transport::wakeReadIfInputCame() {
  // Polling the channel reads nothing the library has not taken already but
  // what the socket holds now, which is what a reader would do next anyway.
  if (m_ReadWait.done && m_Channel != nullptr && ssh_channel_poll(m_Channel, 0) != 0) wake(m_ReadWait);
}

void Query_Ssh_Transport::start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self(), owner = std::move(owner), ready = std::move(ready)]() mutable {
      self->start(std::move(owner), std::move(ready));
    });
    return;
  }
  m_Owner = owner;
  // Closing drops queued output instead of lingering on it.
  error_code ec;
  m_Socket.set_option(tcp::socket::linger(false, 0), ec);
  auto state = std::make_shared<StartState>();
  state->owner = std::move(owner);
  state->ready = std::move(ready);
  if (ec) {
    close();
    finishStart(state, ec);
    return;
  }
  start_idle_timer();
  keyExchangeStep(state);
}

void Query_Ssh_Transport::finishStart(const StartStatePtr& state, const error_code& error) {
  ReadyHandler ready = std::move(state->ready);
  state->ready = nullptr;
  if (ready) ready(error, state->properties);
}

void Query_Ssh_Transport::keyExchangeStep(const StartStatePtr& state) {
  if (m_Closing) {
    finishStart(state, kRefused);
    return;
  }
  const int rc = ssh_handle_key_exchange(m_Session);
  if (rc == SSH_AGAIN) {
    waitFor(
        false, nullptr, [this, state] { keyExchangeStep(state); },
        [state](const error_code& error) { finishStart(state, error); });
    return;
  }
  if (rc != SSH_OK) {
    finishStart(state, kRefused);
    return;
  }
  messageStep(state, &Query_Ssh_Transport::authenticationStep);
}

void Query_Ssh_Transport::messageStep(const StartStatePtr& state, MessageStep next) {
  if (m_Closing) {
    finishStart(state, kEndOfFile);
    return;
  }
  if (ssh_message raw = ssh_message_get(m_Session)) {
    (this->*next)(state, Message(raw, ssh_message_free));
    return;
  }
  if (ssh_get_status(m_Session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
    finishStart(state, kEndOfFile);
    return;
  }
  waitFor(
      false, nullptr, [this, state, next] { messageStep(state, next); },
      [state](const error_code& error) { finishStart(state, error); });
}

void Query_Ssh_Transport::authenticationStep(const StartStatePtr& state, const Message& message) {
  if (ssh_message_type(message.get()) != SSH_REQUEST_AUTH) {
    ssh_message_reply_default(message.get());
    messageStep(state, &Query_Ssh_Transport::authenticationStep);
    return;
  }
  if (ssh_message_subtype(message.get()) != SSH_AUTH_METHOD_PASSWORD) {
    ssh_message_auth_set_methods(message.get(), SSH_AUTH_METHOD_PASSWORD);
    ssh_message_reply_default(message.get());
    messageStep(state, &Query_Ssh_Transport::authenticationStep);
    return;
  }
  const char* user = ssh_message_auth_user(message.get());
  const char* password = ssh_message_auth_password(message.get());
  state->owner->login(user != nullptr ? user : "", password != nullptr ? password : "",
                      [self = self(), state, message](uint32_t error, std::string text) {
                        asio::post(self->m_Strand, [self, state, message, error, text = std::move(text)] {
                          self->onLoginResult(state, message, error, text);
                        });
                      });
}

void Query_Ssh_Transport::onLoginResult(const StartStatePtr& state, const Message& message, uint32_t error,
                                        const std::string& text) {
  if (m_Closing) {
    finishStart(state, kEndOfFile);
    return;
  }
  if (error == ERROR_ok) {
    ssh_message_auth_reply_success(message.get(), 0);
    messageStep(state, &Query_Ssh_Transport::channelStep);
    return;
  }
  if (error == ERROR_invalid_loginname_or_password) {
    // Wrong name or password: the peer may try again (the failed-login ban
    // of the command layer bounds how often).
    ssh_message_auth_set_methods(message.get(), SSH_AUTH_METHOD_PASSWORD);
    ssh_message_reply_default(message.get());
    messageStep(state, &Query_Ssh_Transport::authenticationStep);
    return;
  }
  ssh_disconnect_with_message(m_Session, text.c_str());
  finishStart(state, kRefused);
}

void Query_Ssh_Transport::channelStep(const StartStatePtr& state, const Message& message) {
  if (ssh_message_type(message.get()) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(message.get()) != SSH_CHANNEL_SESSION) {
    ssh_message_reply_default(message.get());
    messageStep(state, &Query_Ssh_Transport::channelStep);
    return;
  }
  m_Channel = ssh_message_channel_request_open_reply_accept(message.get());
  if (m_Channel == nullptr) {
    finishStart(state, kEndOfFile);
    return;
  }
  ssh_channel_set_blocking(m_Channel, 0);
  state->properties = {Query_Terminal_Kind::Raw, 0, 0};
  messageStep(state, &Query_Ssh_Transport::requestStep);
}

void Query_Ssh_Transport::requestStep(const StartStatePtr& state, const Message& message) {
  const bool channelRequest = ssh_message_type(message.get()) == SSH_REQUEST_CHANNEL;
  const int subtype = ssh_message_subtype(message.get());
  if (channelRequest && subtype == SSH_CHANNEL_REQUEST_PTY) {
    const char* type = ssh_message_channel_request_pty_term(message.get());
    if (type != nullptr && std::string(type) == "raw") {
      state->properties = {Query_Terminal_Kind::Raw, 0, 0};
      ssh_message_channel_request_reply_success(message.get());
    } else if (isPlainTerminalType(type)) {
      ssh_message_reply_default(message.get());
    } else {
      state->properties = {Query_Terminal_Kind::Pty, ssh_message_channel_request_pty_width(message.get()),
                           ssh_message_channel_request_pty_height(message.get())};
      ssh_message_channel_request_reply_success(message.get());
    }
    messageStep(state, &Query_Ssh_Transport::requestStep);
    return;
  }
  const bool exec = channelRequest && subtype == SSH_CHANNEL_REQUEST_EXEC;
  if (channelRequest && (subtype == SSH_CHANNEL_REQUEST_SHELL || exec)) {
    if (exec) {
      // The text is what the logged-in session reads, as if typed into the
      // shell: ServerQuery lines with their rights and flood limits.
      const char* command = ssh_message_channel_request_command(message.get());
      m_ExecInput = std::string(command != nullptr ? command : "") + "\n";
      m_Exec = true;
    }
    ssh_message_channel_request_reply_success(message.get());
    ssh_set_message_callback(m_Session, &Query_Ssh_Transport::onSessionMessage, this);
    finishStart(state, error_code());
    return;
  }
  // env, subsystem, x11, more channels, global requests: refused.
  ssh_message_reply_default(message.get());
  messageStep(state, &Query_Ssh_Transport::requestStep);
}

int Query_Ssh_Transport::onSessionMessage(ssh_session, ssh_message message, void* transport) {
  if (ssh_message_type(message) != SSH_REQUEST_CHANNEL ||
      ssh_message_subtype(message) != SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
    return 1;  // the library answers it
  }
  const int width = ssh_message_channel_request_pty_width(message);
  const int height = ssh_message_channel_request_pty_height(message);
  ssh_message_channel_request_reply_success(message);
  // Called inside a read on the strand, with the transport alive. Only the
  // latest size is handed on: a burst of changes becomes one call.
  auto* self = static_cast<Query_Ssh_Transport*>(transport);
  self->m_PendingSize = {width, height};
  if (self->m_ResizePosted) return 0;
  self->m_ResizePosted = true;
  asio::post(self->m_Strand, [self = self->self()] {
    self->m_ResizePosted = false;
    if (self->m_Resize) self->m_Resize(self->m_PendingSize.first, self->m_PendingSize.second);
  });
  return 0;
}

void Query_Ssh_Transport::set_resize_handler(ResizeHandler handler) {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self(), handler = std::move(handler)]() mutable {
      self->set_resize_handler(std::move(handler));
    });
    return;
  }
  m_Resize = std::move(handler);
}

void Query_Ssh_Transport::read_some(void* buffer, std::size_t capacity, ReadHandler handler) {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self(), buffer, capacity, handler = std::move(handler)]() mutable {
      self->read_some(buffer, capacity, std::move(handler));
    });
    return;
  }
  // The handler never runs inside this call: a reader that asks again from
  // its handler must not go one level deeper per chunk.
  const auto complete = [this](ReadHandler done, const error_code& error, std::size_t bytes) {
    asio::post(m_Strand, [self = self(), done = std::move(done), error, bytes] { done(error, bytes); });
  };
  if (m_Closing || m_Channel == nullptr) {
    complete(std::move(handler), kEndOfFile, 0);
    return;
  }
  if (m_Exec) {
    // The exec's text, then the end: what the peer sends besides is not read.
    const std::size_t n = std::min(capacity, m_ExecInput.size());
    if (n == 0) {
      m_InputEnded = true;
      complete(std::move(handler), kEndOfFile, 0);
      return;
    }
    std::memcpy(buffer, m_ExecInput.data(), n);
    m_ExecInput.erase(0, n);
    complete(std::move(handler), error_code(), n);
    return;
  }
  auto shared = std::make_shared<ReadHandler>(std::move(handler));
  const auto again = [this, buffer, capacity, shared] { read_some(buffer, capacity, std::move(*shared)); };
  const auto failed = [shared](const error_code& error) { (*shared)(error, 0); };
  // While the library holds output the socket did not take, the peer is not
  // reading: its input waits too, so what it sends cannot make the library
  // queue answers without end.
  if ((ssh_get_status(m_Session) & SSH_WRITE_PENDING) != 0 && ssh_blocking_flush(m_Session, 0) == SSH_AGAIN) {
    wakeWriteIfWindowOpened();
    waitFor(true, &m_ReadWait, again, failed);
    return;
  }
  const uint32_t room = capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
  const int n = ssh_channel_read_timeout(m_Channel, buffer, room, 0, 0);
  wakeWriteIfWindowOpened();
  if (n > 0) {
    complete(std::move(*shared), error_code(), static_cast<std::size_t>(n));
    return;
  }
  // Nothing more will come once the peer ended the channel or the
  // connection: waiting for readiness would only spin on the closed socket.
  const bool ended = (n != 0 && n != SSH_AGAIN) || ssh_channel_is_eof(m_Channel) != 0 ||
                     (ssh_get_status(m_Session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  if (ended) {
    // The peer ended its input (a piped one) but still listens: the session
    // then ends in order.
    m_InputEnded = ssh_channel_is_eof(m_Channel) != 0 && ssh_channel_is_open(m_Channel) != 0 &&
                   (ssh_get_status(m_Session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    complete(std::move(*shared), kEndOfFile, 0);
    return;
  }
  waitFor(false, &m_ReadWait, again, failed);
}

void Query_Ssh_Transport::write(QueryBufferList buffers, WriteHandler handler) {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self(), buffers = std::move(buffers), handler = std::move(handler)]() mutable {
      self->write(std::move(buffers), std::move(handler));
    });
    return;
  }
  if (m_WriteHandler) {
    asio::post(m_Strand, [self = self(), handler = std::move(handler)] { handler(kSecondWrite); });
    return;
  }
  m_PendingWrite = std::move(buffers);
  m_WriteHandler = std::move(handler);
  writeStep(error_code());
}

void Query_Ssh_Transport::writeStep(const error_code& error) {
  if (error || m_Closing || m_Channel == nullptr) {
    finishWrite(error ? error : kEndOfFile);
    return;
  }
  for (asio::const_buffer& buffer : m_PendingWrite) {
    while (buffer.size() > 0) {
      const uint32_t size = buffer.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(buffer.size());
      const int n = ssh_channel_write(m_Channel, buffer.data(), size);
      if (n < 0) {
        finishWrite(kEndOfFile);
        return;
      }
      buffer += static_cast<std::size_t>(n);
      if (buffer.size() > 0 && ssh_channel_window_size(m_Channel) == 0) {
        waitForWindow(&Query_Ssh_Transport::writeStep);
        return;
      }
    }
  }
  m_PendingWrite.clear();
  flushStep(error_code());
}

void Query_Ssh_Transport::flushStep(const error_code& error) {
  if (error || m_Closing || m_Session == nullptr) {
    finishWrite(error ? error : kEndOfFile);
    return;
  }
  const int rc = ssh_blocking_flush(m_Session, 0);
  if (rc == SSH_AGAIN) {
    waitForWindow(&Query_Ssh_Transport::flushStep);
    return;
  }
  finishWrite(rc == SSH_OK ? error_code() : kEndOfFile);
}

void Query_Ssh_Transport::waitForWindow(void (Query_Ssh_Transport::*step)(const error_code&)) {
  // Output still queued: wait until the socket takes more. Otherwise the
  // peer's window adjustment arrives as input.
  wakeReadIfInputCame();
  const bool writable = (ssh_get_status(m_Session) & SSH_WRITE_PENDING) != 0;
  // Looking for the reader's input may have taken in the adjustment too.
  if (!writable && m_Channel != nullptr && ssh_channel_window_size(m_Channel) > 0) {
    asio::post(m_Strand, [self = self(), step] { ((*self).*step)(error_code()); });
    return;
  }
  waitFor(
      writable, &m_WriteWait, [this, step] { (this->*step)(error_code()); },
      [this, step](const error_code& error) { (this->*step)(error); });
}

void Query_Ssh_Transport::finishWrite(const error_code& error) {
  wakeReadIfInputCame();
  m_PendingWrite.clear();
  WriteHandler handler = std::move(m_WriteHandler);
  m_WriteHandler = nullptr;
  // Posted, also when the write finished inside the call that started it:
  // a writer that writes again from its handler stays one level deep.
  if (handler) asio::post(m_Strand, [self = self(), handler = std::move(handler), error] { handler(error); });
}

void Query_Ssh_Transport::shutdown() {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self()] { self->shutdown(); });
    return;
  }
  if (m_Closing) return;
  m_Closing = true;
  if (m_Channel != nullptr) {
    // The session ended as asked (quit, its input's end, the server's own
    // end of it): the client reports success, not a lost connection.
    ssh_channel_request_send_exit_status(m_Channel, 0);
    ssh_channel_send_eof(m_Channel);
    ssh_channel_close(m_Channel);
  }
  if (m_Session == nullptr) return;
  // What the peer still sends is answered by the drain, not by the
  // window-change callback; reads and writes still waiting end now.
  ssh_set_message_callback(m_Session, nullptr, nullptr);
  error_code ignored;
  m_Socket.cancel(ignored);
  m_Draining = true;
  m_DrainDeadline.expires_after(kDrainTime);
  m_DrainDeadline.async_wait(asio::bind_executor(m_Strand, [self = self()](const error_code& error) {
    if (!error) self->endDrain();
  }));
  drainStep();
}

void Query_Ssh_Transport::drainStep() {
  if (!m_Draining) return;
  // Each message is answered, and the first answer is followed by the
  // disconnect: the peer has what it needs to close its side.
  while (ssh_message message = ssh_message_get(m_Session)) {
    ssh_message_reply_default(message);
    ssh_message_free(message);
    ssh_disconnect(m_Session);
  }
  if ((ssh_get_status(m_Session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    endDrain();
    return;
  }
  // Output the socket did not take yet (the channel's end, an answer) goes
  // out as it becomes writable; otherwise the peer's next bytes are awaited.
  const bool pending =
      (ssh_get_status(m_Session) & SSH_WRITE_PENDING) != 0 && ssh_blocking_flush(m_Session, 0) == SSH_AGAIN;
  waitFor(
      pending, nullptr, [this] { drainStep(); }, [this](const error_code&) { endDrain(); });
}

void Query_Ssh_Transport::endDrain() {
  if (!m_Draining) return;
  m_Draining = false;
  error_code ignored;
  m_DrainDeadline.cancel();
  // The drain's wait ends; its handlers let go of the transport.
  m_Socket.cancel(ignored);
}

void Query_Ssh_Transport::close() {
  if (!onStrand()) {
    asio::post(m_Strand, [self = self()] { self->close(); });
    return;
  }
  error_code ignored;
  if (m_Closing) {
    // After shutdown the destructor frees the rest. A drain still running
    // ends by its deadline; otherwise waits that are still queued must not
    // keep the transport alive until the peer sends again.
    if (!m_Draining) m_Socket.cancel(ignored);
    return;
  }
  if (m_InputEnded && m_Channel != nullptr && ssh_channel_is_open(m_Channel) != 0) {
    // Nothing more was to come from the peer: the session's end is orderly.
    shutdown();
    return;
  }
  m_Closing = true;
  if (m_Session != nullptr) {
    ssh_silent_disconnect(m_Session);
    ssh_free(m_Session);  // frees the channel with it
    m_Session = nullptr;
    m_Channel = nullptr;
  }
  m_Socket.cancel(ignored);
  m_Socket.close(ignored);
}
