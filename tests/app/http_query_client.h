#pragma once
// HTTP query calls against a running kl3server, made with curl as a user
// would, and a raw TCP client for requests curl will not send.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server_process.h"
#include "support/command_output.h"

struct HttpReply {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
};

// The code of a "HTTP/1.x NNN" status line, 0 for anything else. Read by hand:
// std::regex consults the global locale, and tests call this from several
// threads at once.
inline int statusOf(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || (head[7] != '0' && head[7] != '1') || head[8] != ' ') {
    return 0;
  }
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return head.size() == 12 || head[12] == ' ' || head[12] == '\r' ? code : 0;
}

// `arguments` are curl's, already quoted for the shell; -i shows the head.
inline HttpReply curlCall(const std::string& arguments) {
  const std::string command = "curl -s -i -m 20 " + arguments + " 2>/dev/null";
  int status = 0;
  const std::string output = commandOutput(command, &status);
  if (status == -1) return {};
  HttpReply reply;
  const size_t end = output.find("\r\n\r\n");
  reply.head = output.substr(0, end);
  reply.body = end == std::string::npos ? "" : output.substr(end + 4);
  reply.status = statusOf(reply.head);
  return reply;
}

// What the server sends back to `request` on a raw connection before it
// closes (empty when it closes without a word).
inline std::string rawHttpExchange(uint16_t port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "(no connection)";
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close while the rest is on its way
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  ServerProcess::waitFor([&] {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) return false;
    char chunk[4096];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
    answer.append(chunk, static_cast<size_t>(got));
    return false;
  });
  close(fd);
  return answer;
}
