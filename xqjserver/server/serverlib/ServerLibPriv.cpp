#include "xqjserver/server/serverlib/ServerLibPriv.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/LibVersion.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/TimerThread.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "ServerLibPriv";
constexpr const char* kProductName = "Halvox 3 Server ";

static_assert(std::is_same_v<TonUserLoggingMessageEvent, UserLoggingMessageCallback>,
              "the host's logging callback is the user sink's callback");
static_assert(std::is_same_v<TonCustomPacketEncryptEvent, UDPServer::PacketHook> &&
                  std::is_same_v<TonCustomPacketDecryptEvent, UDPServer::PacketHook>,
              "the host's packet hooks are the UDP server's");

// Written by start and stop only, which never overlap another export; atomic so that a host
// that breaks that rule reads a stale pointer rather than a torn one.
std::atomic<ServerLibPriv*> g_serverLib{nullptr};

// The host's logging callback, set by a start. A line may be written inside a client's command
// (its channel edit, its leave): what the host sends from the callback is the host's own call all
// the same, never the answer to that client's command.
std::atomic<UserLoggingMessageCallback> g_hostLog{nullptr};

void logToHost(const char* message, int32_t level, const char* channel, uint64_t logID, const char* time,
               const char* line)
{
    const VirtualServer::HostCallScope host;
    if (const UserLoggingMessageCallback callback = g_hostLog.load())
        callback(message, level, channel, logID, time, line);
}

// The host's packet hooks, set by a start, called the same way: a datagram goes out on the thread
// of the command that sent it.
std::atomic<UDPServer::PacketHook> g_hostEncrypt{nullptr};
std::atomic<UDPServer::PacketHook> g_hostDecrypt{nullptr};

void encryptByHost(char** data, uint32_t* size)
{
    const VirtualServer::HostCallScope host;
    g_hostEncrypt.load()(data, size);
}

void decryptByHost(char** data, uint32_t* size)
{
    const VirtualServer::HostCallScope host;
    g_hostDecrypt.load()(data, size);
}

void writeBannerLine(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A host that ends its process without a stop still gets every library thread joined before
// the static objects those threads use are destroyed: this handler is registered after the
// first start has made them, so it runs before their destructors.
void stopAtExit()
{
    if (ServerLibPriv* serverLib = g_serverLib.load())
    {
        serverLib->dropUserLogging();
        stopServerLib();
    }
}

} // namespace

std::string cryptoRegistrationFailureText(const std::string& algorithm)
{
    if (algorithm == "rijndael")
        return "Error registering Rijndael cipher";
    if (algorithm == "sha1")
        return "Error registering SHA-1 hash";
    if (algorithm == "sha256")
        return "Error registering SHA-256 hash";
    // The generator is Yarrow; the text is the one operators know.
    if (algorithm == "yarrow")
        return "Error registering fortuna PRNG";
    return "Error registering " + algorithm;
}

ServerLibPriv::ServerLibPriv(const ServerLibFunctions& functions, int32_t usedLogTypes, const char* logFolder,
                             ErrorCode& error)
{
    // The process-wide statistics connection is made with the definition tables, whenever
    // something first uses them.
    Connection::installStatisticsConnectionFactory();

    // 1-4. Verbosity back to 5, then the console, file and user sinks.
    g_hostLog = functions.onUserLoggingMessageEvent;
    m_logSinks = createLogSinks(usedLogTypes, logFolder,
                                functions.onUserLoggingMessageEvent != nullptr ? &logToHost : nullptr);

    // 5. The banner, on standard output whatever the log types.
    const std::string productLine = kProductName + getVersionBanner();
    writeBannerLine(productLine);
    writeBannerLine("");
    writeBannerLine("Logging to file started (no console logging on Windows)");
    logMessage(productLine, LogLevel_INFO, kChannel);

    // 6. libtommath as the big-number back end; AES, SHA-1, SHA-256 and Yarrow.
    const std::string refused = initCryptoLibrary();
    if (!refused.empty())
        logMessage(cryptoRegistrationFailureText(refused), LogLevel_CRITICAL, kChannel);

    // 7. The UDP server with threads_voice_udp workers and the host's two packet hooks. It makes
    //    no thread until the first virtual server binds its socket. Its sockets' receive buffers
    //    are voice_receive_buffer_bytes.
    const Variables& instance = VariableDefinitions::instance().getInstanceVariables();
    g_hostEncrypt = functions.onCustomPacketEncryptEvent;
    g_hostDecrypt = functions.onCustomPacketDecryptEvent;
    m_udpServer = std::make_unique<UDPServer>(
        static_cast<uint64_t>(VariableDefinitions::instance().getInstanceVariableAsInt(4)),
        functions.onCustomPacketDecryptEvent != nullptr ? &decryptByHost : nullptr,
        functions.onCustomPacketEncryptEvent != nullptr ? &encryptByHost : nullptr,
        static_cast<uint32_t>(
            std::min<uint64_t>(instance.getAsUInt64(INSTANCE_VOICE_RECEIVE_BUFFER_BYTES), UINT32_MAX)));

    // 8. The virtual server manager over the UDP server, with the host's record.
    m_virtualServerManager = std::make_unique<VirtualServerManager>(m_udpServer.get(), functions, error);

    // 9. A manager error is logged and returned; a folder-creation result of the log sinks never is.
    if (error != ERROR_ok)
        logMessage("Server() error while starting servermanager, error: " + errorCodeToString(error),
                   LogLevel_ERROR, kChannel);
}

ServerLibPriv::~ServerLibPriv()
{
    // 1. Delete the virtual server manager (it stops every virtual server first).
    m_virtualServerManager.reset();
    // 2. Delete the UDP server: its workers are joined and its sockets closed.
    m_udpServer.reset();
    // 3. The timer service; the next timer registration makes a new one.
    TimerThread::shutdown();
    // 4. File, console and user sink.
    m_logSinks = LogSinks();
    // 5. The property definition tables; the next use makes them again.
    VariableDefinitions::destroyInstance();
}

void ServerLibPriv::dropUserLogging()
{
    m_logSinks.user.reset();
}

ErrorCode startServerLib(const ServerLibFunctions* functions, int32_t usedLogTypes, const char* logFolder)
{
    if (g_serverLib.load() != nullptr)
        return ERROR_undefined;
    if (functions == nullptr)
        return ERROR_parameter_invalid;

    ErrorCode error = ERROR_ok;
    auto serverLib = std::make_unique<ServerLibPriv>(*functions, usedLogTypes, logFolder, error);
    if (error != ERROR_ok)
        return error; // the half-built instance is torn down here
    g_serverLib.store(serverLib.release());

    static const bool exitHandlerRegistered = std::atexit(stopAtExit) == 0;
    (void)exitHandlerRegistered;
    return ERROR_ok;
}

void stopServerLib()
{
    // The instance stays visible during its teardown, as the threads it stops may still ask.
    std::unique_ptr<ServerLibPriv> serverLib(g_serverLib.load());
    serverLib.reset();
    g_serverLib.store(nullptr);
}

ServerLibPriv* getServerLibPriv()
{
    return g_serverLib.load();
}

ErrorCode requireStartedServerLib()
{
    if (g_serverLib.load() != nullptr)
        return ERROR_ok;
    logMessage("calling serverlib functions on uninitialized serverLib", LogLevel_WARNING, "ServerLib");
    return ERROR_serverlibrary_not_initialised;
}

} // namespace xqj
