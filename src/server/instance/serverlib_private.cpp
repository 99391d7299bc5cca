#include "server/instance/serverlib_private.h"

#include <tomcrypt.h>

#include <future>
#include <iostream>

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
#include "server/instance/public_key_setting.h"
#include "server/instance/serverlib_revocation.h"
#include "server/instance/version.h"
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

ServerLibPriv::ServerLibPriv(const KL3ServerCallbacks& callbacks, uint32_t& result) {
  Server(callbacks, result);
}

ServerLibPriv::~ServerLibPriv() { shutdown(); }

void ServerLibPriv::Server(const KL3ServerCallbacks& callbacks, uint32_t& result) {
  m_crypto.emplace();
  startHelperThread();
  initLogging(result);

  logMessage(getServerVersionLine(), LOG_INFO, kChannel, 0);
  logMessage(SystemInformation(), LOG_INFO, kChannel, 0);

  registerCrypto();

  result = initDatabase();
  if (result != ERROR_ok) return;

  ServerLibPartFactories& parts = serverLibPartFactories();
  m_udpServer = parts.makeUdpServer(
      startParameters().getVariableAsUInt64(start_param::threads_voice_udp), callbacks);

  result = ERROR_ok;
  m_manager = parts.makeManager(m_udpServer.get(), callbacks, *m_crypto, result);
  if (result != ERROR_ok) {
    logMessage("Server() error while starting servermanager, error: " + getErrorMessage(result),
               LOG_ERROR, kChannel, 0);
    return;
  }

  startRevocation();

  if (m_manager) {
    // The listeners open as soon as the instance is ready; the stored
    // servers come up behind them, each "booting up" until it runs.
    auto halted = [](uint32_t code) {
      if (code == ERROR_ok) return;
      logMessage("Server() error while starting virtualservers, halted! error: " + getErrorMessage(code),
                 LOG_CRITICAL, kChannel, 0);
    };
    halted(m_manager->beginLoadingServers(halted));
    m_manager->startQueryListeners();
  }
  result = ERROR_ok;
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

void ServerLibPriv::initLogging(uint32_t& result) {
  logMaxLevel = LOG_DEVELOP;

  const std::string logPath = startParameters().getVariableAsString(start_param::logpath);
  if (!CustomFileHelpers::isDirectory(logPath)) {
    result = CustomFileHelpers::createDirectory(logPath);
    if (result != ERROR_ok && result != ERROR_file_already_exists) {
      logMessage("Failed to create \"" + logPath + "\" directory", LOG_ERROR, kChannel, 0);
    }
  }

  m_log = std::make_unique<LogMultiFile>();
  const bool append = startParameters().getVariableAsBool(start_param::logappend);
  m_log->configure(append, logFileBaseName(logPath, append, getCurrentTimeString()));

  std::cout << getServerVersionLine() << "\n"
            << "Log lines go to the files under logpath only, not to this console." << "\n"
            << "\n"
            << "Logging to file started (no console logging)" << std::endl;
}

void ServerLibPriv::registerCrypto() {
  useTomcryptMath();

  if (cpuHasAesNi()) logMessage("Using hardware aes", LOG_INFO, kChannel, 0);
  if (register_cipher(&rijndaelDescriptor()) == -1)
    logMessage("Error registering Rijndael cipher", LOG_CRITICAL, kChannel, 0);
  if (!registerSha1Hash()) logMessage("Error registering SHA-1 hash", LOG_CRITICAL, kChannel, 0);
  if (register_hash(&sha256_desc) == -1)
    logMessage("Error registering SHA-256 hash", LOG_CRITICAL, kChannel, 0);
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

void ServerLibPriv::shutdown() {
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
  MultiPurposeSingleton::destroyInstance();
  if (m_cryptoPublished) {
    stopProcessCrypto();
    m_cryptoPublished = false;
  }
  // The identity features, then the identity list, then the certificate list.
  m_revocation.reset();
  if (m_helper) {
    m_helper->work.reset();
    if (m_helper->thread.joinable() && m_helper->thread.get_id() != std::this_thread::get_id())
      m_helper->thread.join();
    m_helper.reset();
  }
  m_crypto.reset();
}
