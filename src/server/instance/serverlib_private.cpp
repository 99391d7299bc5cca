#include "server/instance/serverlib_private.h"

#include <tomcrypt.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <system_error>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/tomcrypt_math.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/system_information.h"
#include "common/text/time_text.h"
#include "common/time/timer_thread.h"
#include "common/variables/start_parameters.h"
#include "crypto/certificate_root_key.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "log/log.h"
#include "log/log_multi_file.h"
#include "server/database/plugin_database.h"
#include "server/instance/instance_lock.h"
#include "server/host/public_key_setting.h"
#include "server/instance/serverlib.h"
#include "server/instance/serverlib_revocation.h"
#include "server/host/version.h"
#include "thread/signal_stack.h"

namespace {
constexpr const char* kChannel = "ServerLibPriv";

Variables& startParameters() { return MultiPurposeSingleton::instance().startParameters(); }
}  // namespace

std::string logFileBaseName(std::string_view logPath, bool append, std::string_view startTime) {
  std::string name(logPath);
  name += "/";
  if (append) return name + "kl3server";
  std::string time(startTime);
  for (size_t position : {10, 13, 16})
    if (position < time.size()) time[position] = '_';
  if (time.size() >= 10) time.insert(10, "_");
  return name + "kl3server_" + time;
}

ServerLibPriv::ServerLibPriv(const KL3ServerCallbacks& callbacks, uint32_t& result) { Server(callbacks, result); }

ServerLibPriv::~ServerLibPriv() { shutdown(); }

void ServerLibPriv::Server(const KL3ServerCallbacks& callbacks, uint32_t& result) {
  m_crypto.emplace();
  startHelperThread();
  if (!initLogging(result)) return;

  logMessage(getServerVersionLine(), LOG_INFO, kChannel, 0);
  logMessage(SystemInformation(), LOG_INFO, kChannel, 0);

  registerCrypto();
  if (stopTakenUp(result)) return;

  result = initDatabase();
  if (result != ERROR_ok || stopTakenUp(result)) return;

  ServerLibPartFactories& parts = serverLibPartFactories();
  m_udpServer = parts.makeUdpServer(startParameters().getVariableAsUInt64(start_param::threads_voice_udp), callbacks);
  if (stopTakenUp(result)) return;

  result = ERROR_ok;
  m_manager = parts.makeManager(m_udpServer.get(), callbacks, *m_crypto, result);
  if (result != ERROR_ok) {
    logMessage("Server() error while starting servermanager, error: " + getErrorMessage(result), LOG_ERROR, kChannel,
               0);
    return;
  }

  startRevocation();
  if (stopTakenUp(result)) return;

  if (m_manager) {
    // The listeners are bound as soon as the instance is ready and take
    // connections once the administrator's account is settled; the stored
    // servers come up behind them, each "booting up" until it runs. A failure
    // that stops their loading ends the process as before, but only once the
    // host has finished the start (see StartFailureGate).
    auto halted = [](uint32_t code) {
      logMessage("Server() error while starting virtualservers, halted! error: " + getErrorMessage(code), LOG_CRITICAL,
                 kChannel, 0);
    };
    const uint32_t begun = m_manager->beginLoadingServers([this, halted](uint32_t code) {
      if (code != ERROR_ok && m_loadFailureGate.waitForReport()) halted(code);
    });
    if (begun != ERROR_ok) halted(begun);
    if (stopTakenUp(result)) return;
    m_manager->openQueryListeners();
    if (const uint32_t made = m_manager->createDueDefaultServer(); made != ERROR_ok) halted(made);
    if (stopTakenUp(result)) return;
  }
  // After everything that can fail, and not to be stopped once the ports are
  // bound: a start that fails or is stopped before this point leaves the
  // administrator's credentials to be made and shown by the next one.
  settleServerAdmin();
  // Only now are connections taken (those that came meanwhile waited in the
  // listening sockets): a login as soon as the port accepts finds the
  // account and its password as this start left them, never the old ones.
  if (m_manager) m_manager->acceptQueryConnections();
  result = ERROR_ok;
}

bool ServerLibPriv::stopTakenUp(uint32_t& result) {
  if (!takeUpStartStop()) return false;
  logMessage("stop requested during the start, stopping what was started", LOG_INFO, kChannel, 0);
  result = ERROR_canceled;
  return true;
}

void ServerLibPriv::startRevocation() {
  m_revocation = std::make_unique<ServerLibRevocation>();
  if (m_manager) m_manager->setRevocationLists(m_revocation->lists());
  RevocationSettings settings;
  settings.host = startParameters().getVariableAsString(start_param::revocation_host);
  settings.proxy = getHttpProxySetting();
  settings.caFile = startParameters().getVariableAsString(start_param::http_ca_file);
  m_revocation->start(m_helper->context, std::move(settings));
}

void ServerLibPriv::startHelperThread() {
  m_helper = std::make_unique<HelperThread>();
  std::promise<void> running;
  std::future<void> started = running.get_future();
  HelperThread* helper = m_helper.get();
  helper->thread = startThread([helper, &running] {
    running.set_value();
    helper->context.run();
  });
  started.wait();
}

bool ServerLibPriv::initLogging(uint32_t& result) {
  logMaxLevel = LOG_DEVELOP;

  // A log that cannot be kept stops the start: the server would otherwise
  // run with every line lost and each loss reported on standard error.
  const std::string logPath = startParameters().getVariableAsString(start_param::logpath);
  std::error_code error;
  if (!std::filesystem::is_directory(logPath, error)) {
    error.clear();
    std::filesystem::create_directories(logPath, error);  // with its parents
    if (!error && !std::filesystem::is_directory(logPath, error) && !error)
      error = std::make_error_code(std::errc::not_a_directory);
    if (error) {
      logMessage("Failed to create \"" + logPath + "\" directory: " + error.message() + " (start parameter logpath)",
                 LOG_ERROR, kChannel, 0);
      result = ERROR_file_input_output_error;
      return false;
    }
  }

  m_log = std::make_unique<LogMultiFile>();
  const bool append = startParameters().getVariableAsBool(start_param::logappend);
  m_log->configure(append, logFileBaseName(logPath, append, getCurrentTimeString()));
  const std::string problem = m_log->openServerLog(0);
  if (!problem.empty()) {
    const std::string file = m_log->baseFilename() + "_0.log";
    m_log.reset();  // so the line below is not offered to a log that cannot take it
    logMessage(
        "Log folder \"" + logPath + "\" cannot be written: " + file + ": " + problem + " (start parameter logpath)",
        LOG_ERROR, kChannel, 0);
    result = ERROR_file_input_output_error;
    return false;
  }

  std::cout << getServerVersionLine() << "\n"
            << "Log lines go to the files under logpath only, not to this console."
            << "\n"
            << "\n"
            << "Logging to file started (no console logging)" << std::endl;
  return true;
}

void ServerLibPriv::registerCrypto() {
  useTomcryptMath();

  if (cpuHasAesNi()) logMessage("Using hardware aes", LOG_INFO, kChannel, 0);
  if (register_cipher(&rijndaelDescriptor()) == -1)
    logMessage("Error registering Rijndael cipher", LOG_CRITICAL, kChannel, 0);
  if (!registerSha1Hash()) logMessage("Error registering SHA-1 hash", LOG_CRITICAL, kChannel, 0);
  if (register_hash(&sha256_desc) == -1) logMessage("Error registering SHA-256 hash", LOG_CRITICAL, kChannel, 0);
  if (register_prng(&yarrow_desc) == -1)
    logMessage("Error registering yarrow random generator", LOG_CRITICAL, kChannel, 0);

  // The process-wide context and the Ed25519 routines.
  startProcessCrypto(*m_crypto);
  m_cryptoPublished = true;
  configureCertificateRoot();
}

void ServerLibPriv::configureCertificateRoot() {
  // Certificate chains (identity proofs) descend from this key; a deployment
  // names its own in KL3_CERTIFICATE_ROOT_KEY, base64 of the 32 public key
  // bytes. Unset, the team's default stays.
  if (const auto key = publicKeySetting("KL3_CERTIFICATE_ROOT_KEY", kChannel, "the default certificate root is used"))
    kl3cert::setRootPublicKey(*key);
}

void ServerLibPriv::confirmStart() { m_loadFailureGate.open(); }

void ServerLibPriv::reload() {
  if (m_log) {
    m_log->reopenFiles();
    logMessage("log files reopened", LOG_INFO, kChannel, 0);
  }
  if (m_manager) m_manager->reloadFiles();
}

void ServerLibPriv::shutdown() {
  // Before the manager goes: a loader holding a failure back is let go
  // without reporting it, so the manager's stop can join it.
  m_loadFailureGate.drop();
  // Downloads stop first: their callbacks write to the database.
  if (m_revocation) m_revocation->stopDownloads();
  m_manager.reset();
  if (m_udpServer) {
    m_udpServer->shutdown();
    m_udpServer.reset();
  }
  TimerThread::shutdown();
  m_log.reset();
  if (m_database) {
    // Runs what is still queued before the connections close.
    m_database->disconnect();
    if (g_customDatabase == m_database.get()) g_customDatabase = nullptr;
    m_database.reset();
  }
  // After the database: its own lock ended with the connections.
  m_instanceLock.reset();
  MultiPurposeSingleton::destroyInstance();
  if (m_cryptoPublished) {
    stopProcessCrypto();
    m_cryptoPublished = false;
  }
  // The identity features, then the identity list, then the certificate list.
  m_revocation.reset();
  if (m_helper) {
    m_helper->work.reset();
    if (m_helper->thread.joinable() && m_helper->thread.get_id() != std::this_thread::get_id()) m_helper->thread.join();
    m_helper.reset();
  }
  m_crypto.reset();
}
