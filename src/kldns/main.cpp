// kldnsserver: answers host-name lookups over TCP from kldns_settings.ini.
// The service runs on a thread of its own; this thread only waits for it.

#include <cstdlib>
#include <functional>
#include <exception>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "kldns/command_line.h"
#include "kldns/lookup_server.h"
#include "kldns/update_flag.h"

namespace {

// Any failure of the service ends the whole process at once.
[[noreturn]] void endProcess(const char* prefix, const char* text) {
  std::cout.flush();
  std::cerr << prefix << text << std::endl;
  std::_Exit(2);
}

// The exit status of the service: 0 after a stop signal, 1 when its port
// could not be taken.
void runService(std::uint16_t port, int& status) {
  try {
    boost::asio::io_context io;
    kldns::LookupServer server(io, port, std::cout);
    io.run();
    status = 0;
  } catch (const kldns::ListenError& error) {
    std::cout.flush();
    std::cerr << error.what() << std::endl;
    status = 1;
  } catch (const std::exception& error) {
    endProcess("Exception: ", error.what());
  } catch (...) {
    endProcess("unknown exception in threadhome: ", "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const kldns::CommandLine line = kldns::parseCommandLine(argc, argv);
    switch (line.action) {
      case kldns::CommandLine::Action::usage:
        std::cerr << kldns::usageText(argc > 0 ? argv[0] : nullptr) << std::endl;
        return 1;
      case kldns::CommandLine::Action::update:
        kldns::UpdateFlag().requestReload();
        return 0;
      case kldns::CommandLine::Action::serve: {
        int status = 2;
        std::thread service(runService, line.port, std::ref(status));
        service.join();
        return status;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "Exception: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "unknown exception in main: " << std::endl;
  }
  return 2;
}
