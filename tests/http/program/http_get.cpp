// Runs one GET through the HTTP client and prints the reply: the status
// line, the headers and the body, or the error message.
//
//   http_get URL [--ca-file FILE] [--proxy HOST:PORT] [--timeout SECONDS]

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "http/http_client.h"

// Exit codes: 0 for a reply that succeeded, 1 for an error reply or a URL the client refuses, 2
// for a missing URL or an option it does not know.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_get URL [--ca-file FILE] [--proxy HOST:PORT] [--timeout SECONDS]\n";
    return 2;
  }
  const std::string url = argv[1];
  std::string caFile = http::tls::kDefaultCaFile;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  int32_t timeout = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--ca-file") {
      caFile = value;
    } else if (option == "--proxy" && value.rfind(':') != std::string::npos) {
      proxyHost = value.substr(0, value.rfind(':'));
      proxyPort = static_cast<uint16_t>(std::atoi(value.substr(value.rfind(':') + 1).c_str()));
    } else if (option == "--timeout") {
      timeout = std::atoi(value.c_str());
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }

  boost::asio::io_context io;
  // Keeps io.run() from returning while nothing is queued yet; otherwise the runner thread could
  // end before the request is made.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  int exitCode = 1;
  {
    // The inner scope destroys the client while the runner thread still serves the context; the
    // guard is released and the context stopped only after that.
    native_http::Http_Client client(io, proxyHost, proxyPort, timeout, caFile);
    std::promise<void> done;
    const bool queued = client.request(url, {}, [&](const native_http::Http_Reply& reply) {
      if (reply.succeeded()) {
        std::cout << reply.status() << " " << reply.status_text() << "\n";
        for (const auto& [name, value] : reply.headers_matching(".*")) std::cout << name << ": " << value << "\n";
        std::cout << "\n" << reply.body();
        exitCode = 0;
      } else {
        std::cout << "error: " << reply.error_message() << "\n";
      }
      // Comes last, after the printing and the exit code, because main goes on as soon as the
      // promise is set.
      done.set_value();
    });
    if (!queued) {
      std::cout << "error: not a valid URL\n";
    } else {
      done.get_future().wait();
    }
  }
  work.reset();
  io.stop();
  runner.join();
  return exitCode;
}
