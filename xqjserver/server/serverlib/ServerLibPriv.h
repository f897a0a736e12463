#pragma once

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/LogSetup.h"
#include "xqjserver/common/UDPServer.h"

#include <cstdint>
#include <memory>
#include <string>

// The host's callback record, from xqjserver_api.h. Only the units that need its slots include
// that header: its C names (LogLevel_ERROR, ...) would clash with the library's own.
struct ServerLibFunctions;

namespace xqj
{

class VirtualServerManager;

// The started library: its log sinks, the UDP server and the virtual server manager. One
// exists per process while the library is started; every per-server export reaches the
// manager through it.
class ServerLibPriv
{
public:
    // Builds the library in start-up order. A failed start leaves its code in error and the
    // caller destroys the half-built instance. Reads the host's record only during the call.
    ServerLibPriv(const ::ServerLibFunctions& functions, int32_t usedLogTypes, const char* logFolder,
                  ErrorCode& error);
    // The teardown, in its own order (not the reverse of the members). Every virtual server is
    // stopped on the calling thread first.
    ~ServerLibPriv();
    ServerLibPriv(const ServerLibPriv&) = delete;
    ServerLibPriv& operator=(const ServerLibPriv&) = delete;

    // The process is ending without a stop: no more entries reach the host's logging
    // function, whose state may already be gone.
    void dropUserLogging();

    // The transport that every virtual server binds its socket on.
    [[nodiscard]] UDPServer& getUDPServer() { return *m_udpServer; }
    // The virtual servers; every per-server export reaches them through it.
    [[nodiscard]] VirtualServerManager& getVirtualServerManager() { return *m_virtualServerManager; }

private:
    LogSinks m_logSinks;
    std::unique_ptr<UDPServer> m_udpServer;
    std::unique_ptr<VirtualServerManager> m_virtualServerManager;
};

// The CRITICAL text for an algorithm that libtomcrypt refused to register.
[[nodiscard]] std::string cryptoRegistrationFailureText(const std::string& algorithm);

// xqjserver_initServerLib: 1 while started, 1538 for a null record, else the start's result.
[[nodiscard]] ErrorCode startServerLib(const ::ServerLibFunctions* functions, int32_t usedLogTypes,
                                       const char* logFolder);
// xqjserver_destroyServerLib; nothing happens while not started.
void stopServerLib();
// The library instance, null while not started. Start and stop never overlap another export,
// so a caller may use it until its export returns.
[[nodiscard]] ServerLibPriv* getServerLibPriv();
// The first step of every per-server export: 0 while started, else a WARNING and 1802.
[[nodiscard]] ErrorCode requireStartedServerLib();

} // namespace xqj
