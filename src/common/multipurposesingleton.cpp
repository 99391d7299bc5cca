#include "common/multipurposesingleton.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>

#include "common/connection/connection.h"
#include "common/net/generic_socket_data.h"
#include "common/text/parameter_parser.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "thread/mutex.h"
#include "thread/signal_stack.h"

namespace {
constexpr const char* kChannel = "MPSingleton";
// The host gets a moment to finish answering the command that asked for the stop.
constexpr std::chrono::milliseconds kStopRequestDelay{20};

MultiPurposeSingleton* g_singleton = nullptr;

void reportMessage(std::list<std::string>& messages, std::string text) {
  std::cerr << text << std::endl;
  messages.push_back(std::move(text));
}
}  // namespace

MultiPurposeSingleton::MultiPurposeSingleton()
    : m_InstanceTraffic(std::make_unique<Connection>(0, std::make_shared<GenericSocketData>(),
                                                     PeerEndpoint(boost::asio::ip::address_v4::any(), 0))),
      m_StartParameters(std::make_unique<Variables>(startParameterPrototype())),
      m_InstanceProperties(std::make_unique<Variables>(instancePropertyPrototype())) {}

MultiPurposeSingleton::~MultiPurposeSingleton() {
  LockGuard<Mutex> lock(m_workerLock);
  // Joining from the worker itself would deadlock; the stop never runs there.
  if (m_Worker.joinable() && m_Worker.get_id() != std::this_thread::get_id()) m_Worker.join();
}

MultiPurposeSingleton& MultiPurposeSingleton::instance() {
  if (g_singleton == nullptr) g_singleton = new MultiPurposeSingleton();
  return *g_singleton;
}

void MultiPurposeSingleton::destroyInstance() {
  delete g_singleton;
  g_singleton = nullptr;
}

void MultiPurposeSingleton::applyCommandLineValue(uint64_t index, std::string_view name, std::string_view value) {
  if (setStartParameterFromText(*m_StartParameters, index, value) == 0) return;
  abortStart("Error parsing command line parameter '" + std::string(name) + "'");
}

void MultiPurposeSingleton::abortStart(const std::string& reason) {
  // The line names the parameter or the file; nothing else follows it (no
  // log is open yet, and the source position of this check would tell an
  // administrator nothing).
  std::cerr << reason << ". Aborting program" << std::endl;
  std::_Exit(1);
}

std::list<std::string> MultiPurposeSingleton::parseCommandLine(std::string_view commandLine) {
  std::list<std::string> messages;
  ParameterParser parser;
  parser.parse(commandLine.data(), commandLine.size());
  const VariablesPrototype& prototype = m_StartParameters->prototype();
  const DeprecatedNameMap& oldNames = deprecatedNames();

  for (uint32_t i = 0; i < parser.getParamCount(); ++i) {
    const std::string name(parser.getNameAt(i));
    const std::string value = parser.getValueAt(i);
    const int64_t index = prototype.findIndex(name);
    if (index >= 0) {
      applyCommandLineValue(static_cast<uint64_t>(index), name, value);
      continue;
    }
    auto old = oldNames.find(name);
    if (old != oldNames.end()) {
      if (setStartParameterFromText(*m_StartParameters, old->second, value) == 0) {
        reportMessage(messages, "Parameter '" + name + "' is deprecated (but understood), please use the new name '" +
                                    std::string(prototype.getName(old->second)) + "' instead.");
      } else {
        reportMessage(messages, "Error parsing command line parameter '" + name + "', ignoring!");
      }
      continue;
    }
    reportMessage(messages, "Unknown command line parameter '" + name + "', ignoring");
  }

  if (m_StartParameters->isVariableChanged(start_param::inifile)) {
    const std::string path = m_StartParameters->getVariableAsString(start_param::inifile);
    // A file that was named and cannot be used stops the start: running on
    // the defaults would open every admin port on every address. Only the
    // file createinifile is about to make may be missing.
    const bool toBeMade = m_StartParameters->getVariableAsBool(start_param::createinifile) &&
                          ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
    std::string failure;
    if (!toBeMade && !Variables::loadFromFile(path, &oldNames, &messages, &failure)) abortStart(failure);
    // The command line wins over the file. Deprecated names are not applied
    // again: a file that sets the new name keeps its value.
    for (uint32_t i = 0; i < parser.getParamCount(); ++i) {
      const int64_t index = prototype.findIndex(parser.getNameAt(i));
      if (index < 0) continue;
      ResultCode error =
          setStartParameterFromText(*m_StartParameters, static_cast<uint64_t>(index), parser.getValueAt(i));
      KL3_ASSERT(error == 0, kChannel, "command line value refused after the ini file");
    }
  }

  if (m_StartParameters->getVariableAsBool(start_param::createinifile)) {
    std::string failure;
    if (!Variables::saveToFile(m_StartParameters->getVariableAsString(start_param::inifile), &oldNames, &failure))
      abortStart(failure);
  }
  return messages;
}

uint64_t MultiPurposeSingleton::getInstanceUInt64(uint64_t index) const {
  return m_InstanceProperties->getVariableAsUInt64(index);
}

void MultiPurposeSingleton::setInstanceInt(uint64_t index, int32_t value) {
  m_InstanceProperties->setVariableAsInt(index, value);
}

void MultiPurposeSingleton::setMonthlyTimestamp(int64_t seconds) {
  m_InstanceProperties->setVariableAsUInt64(instance_prop::serverinstance_monthly_timestamp,
                                            static_cast<uint64_t>(seconds));
}

std::string MultiPurposeSingleton::getStartParameterString(uint64_t index) const {
  return m_StartParameters->getVariableAsString(index);
}

void MultiPurposeSingleton::startWorker() {
  if (!m_StopRequestCallback) return;
  LockGuard<Mutex> lock(m_workerLock);
  if (m_Worker.joinable()) return;
  std::promise<void> running;
  std::future<void> started = running.get_future();
  m_Worker = startThread([this, &running] {
    running.set_value();
    std::this_thread::sleep_for(kStopRequestDelay);
    std::call_once(m_callbackOnce, m_StopRequestCallback);
  });
  started.wait();
}

const DeprecatedNameMap& deprecatedNames() {
  static const DeprecatedNameMap names = {
      {"query_ip_whitelist", start_param::query_ip_allowlist},
      {"query_ip_blacklist", start_param::query_ip_denylist},
  };
  return names;
}
