#pragma once

#include "zuvserver/foundation/PZQTcpCli.h"
#include "zuvserver/foundation/PZQUDPCli.h"
#include "zuvserver/platform/IniFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zuv
{

class TPZQBuffer;
class TPZQData;

// Asks the host's ping server whether the host runs: any answer counts.
class TZUVServerPingClient : public TPZQUDPCli
{
public:
    TZUVServerPingClient();
};

// The server manager's one access to the game-server host: requests over the admin
// protocol (one connection, one request, one reply each) and, for what the host reads
// only at start-up or while it is down, the configuration file itself.
//
// Records travel in TPZQData objects. A server record has the keys Index, ID, Name,
// Host, Password, TCPPort, RelayPort, RelayType, MaxConnections, NoPlayerRooms,
// FriendRooms, FriendPrivateAccess, HidePings, WelcomeMessage, AudioChat, MaxCodec,
// MaxCodecQuality, and the status keys Online, NumConnections, NumGameRooms; Added and
// Updated are set by AddServer and UpdateServer. Records returned belong to the caller.
//
// One request at a time per object; nothing here starts a thread.
class TZUVAdminClient : public TPZQTcpCli
{
public:
    static constexpr int BufferSize = 1024;
    static constexpr int DefaultRequestWaitMs = 30000;
    static constexpr int DefaultReloadWaitMs = 120000;
    static constexpr int PingAttempts = 20;
    static constexpr int DefaultPingWaitMs = 100;

    // Opens the configuration file; makes and stores a local password when it has none.
    explicit TZUVAdminClient(const std::string& confFilename);
    ~TZUVAdminClient() override;

    // Requests to the running host.
    bool StartServer(TPZQData& record);
    bool StopServer(TPZQData& record);
    bool DeleteServer(TPZQData& record);
    bool UpdateServer(TPZQData& record);
    bool AddServer(TPZQData& record);
    bool GetServerStatus(TPZQData& record);
    bool ReloadServers();
    // Writes the file first, then tells the host; true when the file holds them and the
    // host took them or could not be reached.
    bool UpdateLogSettings(TPZQData& settings);
    // True when the host's ping server answered.
    bool PingServer(const std::string& serverId);

    // The configuration file.
    [[nodiscard]] std::unique_ptr<TPZQData> GetZUVCredentials();
    bool UpdateZUVCredentials(TPZQData& record);
    [[nodiscard]] std::unique_ptr<TPZQData> GetAudioChatSettings();
    bool UpdateAudioChatSettings(TPZQData& record);
    [[nodiscard]] std::unique_ptr<TPZQData> GetRemoteAdminServerSettings();
    bool UpdateRemoteAdminServerSettings(TPZQData& record);
    [[nodiscard]] std::unique_ptr<TPZQData> GetLogSettings();
    // An array of {Index, ID, Name}, one per section Server1..Server<NumServers>.
    [[nodiscard]] std::unique_ptr<TPZQData> GetServerIDs();
    // nullptr when the section does not exist.
    [[nodiscard]] std::unique_ptr<TPZQData> GetServer(int index);

    bool AddServerToConfig(TPZQData& record);
    bool UpdateServerInConfig(TPZQData& record);
    bool DeleteServerFromConfig(TPZQData& record);

    // Empty when the file can be read and written (or made); else why not.
    [[nodiscard]] static std::string CheckConfigFileAccess(const std::string& confFilename);

    // The text of the last failure; empty after a success, except the note of an add or
    // update that went to the file.
    [[nodiscard]] const std::string& LastError() const { return FLastError; }
    [[nodiscard]] const std::string& ConfigFilename() const { return FConfigFilename; }
    // The log file the host writes with this log path: in that folder, or, when the
    // path is empty, in the host's default log folder.
    [[nodiscard]] std::string HostLogFile(const std::string& logPath) const;
    // The folder an empty log path stands for: the host's "log" option when it was
    // given one; empty: "log" beside the configuration file.
    void SetDefaultLogFolder(const std::string& folder);
    [[nodiscard]] int ResponseCode() const { return FResponseCode; }
    [[nodiscard]] int PingPort() const { return FPingPort; }
    [[nodiscard]] const std::string& LocalPassword() const { return FPassword; }

    // Ends the request under way and refuses every later one ("The request was
    // cancelled."). The one call that may come from another thread: an owner that
    // quits while a worker waits on a long request.
    void Abort();

    // How long a reply is waited for; tests shorten them.
    void SetWaits(int requestWaitMs, int reloadWaitMs, int pingWaitMs = DefaultPingWaitMs);

private:
    enum class TOutcome
    {
        NoConnect, // the admin server could not be reached
        NoAnswer,  // connected, but no reply within the wait
        Comm,      // a reply that could not be read
        Reply,     // a reply with a known code (FResponseCode)
    };
    using TFieldWriter = std::function<void(TPZQBuffer&)>;

    // Builds the whole request first (too long or unstorable text: false and LastError,
    // nothing sent), then connects, sends and reads the reply. After Reply the read
    // buffer stands after the code's fixed fields for the caller to read more.
    bool BuildRequest(int16_t id, const std::string& serverId, const TFieldWriter& fields,
                      std::string& packet);
    TOutcome Exchange(const std::string& packet, int waitMs,
                      const std::function<void(TPZQBuffer&)>& readFields = {});
    // The outcome's result and LastError, "comm" for an unreadable reply.
    bool SetOutcomeError(TOutcome outcome, int waitMs);
    bool Cancelled();
    bool SetReplyError(int code);
    // The text for a server that the host has not registered yet.
    bool RefuseUnregistered(TPZQData& record);
    // Start or stop, then the status: the host answers both whatever happened.
    bool StartOrStop(TPZQData& record, bool start);

    std::string FConfigFilename;
    std::unique_ptr<TIniFile> FConf;
    int FResponseCode = 0;
    uint16_t FMaxClients = 0;
    std::string FServerID;
    std::string FLastError;
    std::string FPassword;
    int FPingPort = 0;
    std::string FDefaultLogFolder; // empty: "log" beside the configuration file
    int FRequestWaitMs = DefaultRequestWaitMs;
    int FReloadWaitMs = DefaultReloadWaitMs;
    int FPingWaitMs = DefaultPingWaitMs;

    std::mutex FAbortLock; // guards FAborted and FSocketInUse against Abort
    bool FAborted = false;
    TTcpClient* FSocketInUse = nullptr; // the connected socket of the request under way
};

} // namespace zuv
