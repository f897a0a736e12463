// The requests of the admin protocol, carried out on the admin server's thread.
#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/net.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/server/AdminServer.h"
#include "zuvserver/server/ZUVServers.h"

#include <algorithm>
#include <stdexcept>

namespace zuv {

namespace {

std::string Num(int value) { return std::to_string(value); }

// The server record of requests 260 and 261.
TServerConfig ReadServerRecord(TPZQBuffer& request, int8_t& relayType)
{
    // The reads consume the buffer, so their order is the record's layout and must match the
    // sender's. The admin password and the server id must have been read before this.
    TServerConfig c;
    c.Name = request.ReadAnsiString();
    c.Host = request.ReadAnsiString();
    c.Password = request.ReadAnsiString();
    c.TCPPort = request.ReadUInt16();
    c.RelayPort = request.ReadUInt16();
    relayType = request.ReadInt8();
    c.MaxConnections = request.ReadUInt16();
    c.NoPlayerRooms = request.ReadBool();
    c.FriendRooms = request.ReadBool();
    c.FriendPrivateAccess = request.ReadBool();
    c.HidePings = request.ReadBool();
    // Trimmed before CheckStorable sees it, so a line break at either end is dropped and only one
    // inside the message is refused.
    c.WelcomeMessage = TrimText(request.ReadAnsiString());
    c.AudioChat = request.ReadBool();
    c.MaxCodec = request.ReadUInt8();
    c.MaxCodecQuality = request.ReadUInt8();
    // The configuration keeps the relay type as text, while the port check and the creation of the
    // server take the number, so both forms are handed back.
    c.RelayType = RelayTypeText(relayType);
    return c;
}

// A setting the configuration file cannot keep (a line break) is refused before
// anything changes: the server would run with a section that was never written.
void CheckStorable(const TServerConfig& c)
{
    // The exception ends in the catch block of ProcessRequest and is answered with rcException.
    for (const std::string* text : {&c.Name, &c.Host, &c.Password, &c.WelcomeMessage})
        if (!TIniFile::CanHoldValue(*text))
            throw std::runtime_error("A server setting holds a line break, which the configuration file cannot keep.");
}

} // namespace

// Each request starts with the password and a server id, followed by whatever its own branch
// reads. The reply is a header with a result code, plus extra fields for some codes. It stays
// empty only when the thread is told to terminate while waiting for the lock.
void TAdminServer::ProcessRequest(TPZQBuffer& request, TPZQBuffer& reply, int16_t id, const std::string& peerAddress)
{
    reply.Clear();
    try
    {
        // A request waits while the host loads or unloads on another thread.
        // Polled rather than a timed lock, which ThreadSanitizer cannot follow.
        std::unique_lock loadLock(FServers.LoadLock(), std::defer_lock);
        // Tries every 20 ms, and Terminate cuts the pause short. Once taken, the lock is held
        // until the request has been carried out, so the servers are not loaded or unloaded under
        // it.
        while (!loadLock.try_lock())
            if (SleepOrTerminated(20))
                return;

        Log("Admin user connected from [" + peerAddress + "]");
        const std::string password = request.ReadAnsiString();
        // Nothing beyond the password is read or acted on until this check has passed.
        if (!Authenticate(password, peerAddress))
        {
            Log("Authentication failed!");
            WriteReplyHeader(reply, rcAuthFailed, "");
            return;
        }
        Log("Authenticated.");
        // Read for every request, also for those that do not use it, such as arAddServer. A sender
        // that left it out would shift all the fields after it.
        const std::string serverId = request.ReadAnsiString();
        // May be null here. Only the requests aimed at an existing server insist on one.
        std::shared_ptr<IHostedServer> server = FServers.GetServer(serverId);

        switch (id)
        {
        case arStartServer:
        case arStopServer:
        case arDeleteServer:
        case arUpdateServer:
        case arServerStatus:
        {
            if (!server)
            {
                Log("Server not found!");
                WriteReplyHeader(reply, rcServerNotFound, "");
                break;
            }
            // Kept in a local, because the log lines after DeleteServer need the number when
            // server may already be null.
            const int n = server->ServerIndex();
            if (id == arStartServer)
            {
                Log("Requesting to start server #" + Num(n) + "...");
                if (server->Stopped())
                {
                    // Only a stopped server rereads its configuration, and it does so before
                    // Start. A running one is left as it is.
                    if (server->ReloadConfig())
                        FServers.ReloadServer(server);
                    Log(server->Start() ? "Server #" + Num(n) + " started." : "Server #" + Num(n) + " failed to start!");
                }
                else
                    Log("Server #" + Num(n) + " is already started.");
                // The code confirms that the request was handled, whether the server started,
                // failed to or was already running. Stop and delete answer in the same way;
                // arServerStatus tells the actual state.
                WriteReplyHeader(reply, rcStarted, serverId);
            }
            else if (id == arStopServer)
            {
                Log("Requesting to stop server #" + Num(n) + "...");
                if (server->Stopped())
                    Log("Server #" + Num(n) + " is already stopped.");
                else
                {
                    server->Stop();
                    Log(server->Stopped() ? "Server #" + Num(n) + " stopped." : "Server #" + Num(n) + " failed to stop!");
                }
                WriteReplyHeader(reply, rcStopped, serverId);
            }
            else if (id == arDeleteServer)
            {
                Log("Requesting to delete server #" + Num(n) + "...");
                // ZUVDelete is called only when FIsLocal is set, and while the server may still be
                // running.
                if (FIsLocal)
                    server->ZUVDelete();
                if (!server->Stopped())
                    server->Stop();
                // Taken before the deletion, so that the log can show the totals before and after.
                const int oldTotal = FServers.MaxConnections();
                const int oldAudio = FServers.MaxAudioChatConnections();
                FServers.DeleteServer(server);
                // DeleteServer reports through the pointer: one that is still set means the server
                // was not removed.
                if (server)
                    Log("Server #" + Num(n) + " was not deleted!");
                else
                {
                    Log("Server #" + Num(n) + " has been deleted successfully!");
                    LogMaxConnections(oldTotal, FServers.MaxConnections(), oldAudio, FServers.MaxAudioChatConnections());
                }
                // Uses the id from the request, since server is null after a successful deletion.
                WriteReplyHeader(reply, rcDeleted, serverId);
            }
            else if (id == arUpdateServer)
            {
                Log("Requesting to update server #" + Num(n) + "...");
                const int oldTotal = FServers.MaxConnections();
                const int oldAudio = FServers.MaxAudioChatConnections();
                bool totalsChanged = false;
                // AddOrUpdateServer writes the whole reply, including refusals, so this branch
                // only logs.
                if (AddOrUpdateServer(request, reply, id, server, totalsChanged) == rcUpdated)
                {
                    Log("Server #" + Num(n) + " has been updated successfully!");
                    if (totalsChanged)
                        LogMaxConnections(oldTotal, FServers.MaxConnections(), oldAudio,
                                          FServers.MaxAudioChatConnections());
                }
                else
                    Log("Server #" + Num(n) + " has not been updated!");
            }
            else
            {
                Log("Requesting status of server #" + Num(n) + "...");
                WriteReplyHeader(reply, rcStatus, serverId);
                // The reader must take these in the same order: running flag, maximum,
                // connections, networks. The three counts travel as 16-bit numbers.
                reply.WriteBool(!server->Stopped());
                reply.WriteUInt16(static_cast<uint16_t>(server->MaxConnections()));
                reply.WriteUInt16(static_cast<uint16_t>(server->ConnectionCount()));
                reply.WriteUInt16(static_cast<uint16_t>(server->NetworkCount()));
            }
            break;
        }
        case arAddServer:
        {
            Log("Requesting to add a new server...");
            const int oldTotal = FServers.MaxConnections();
            const int oldAudio = FServers.MaxAudioChatConnections();
            bool totalsChanged = false;
            // Starts out null and is set only when the server was added, so it may be used only
            // after rcAdded.
            std::shared_ptr<IHostedServer> added;
            if (AddOrUpdateServer(request, reply, id, added, totalsChanged) == rcAdded)
            {
                Log("Server #" + Num(added->ServerIndex()) + " has been added successfully!");
                LogMaxConnections(oldTotal, FServers.MaxConnections(), oldAudio, FServers.MaxAudioChatConnections());
            }
            else
                Log("Server was not added!");
            break;
        }
        case arReloadServers:
            Log("Requesting to reload all servers...");
            // Everything is unloaded before loading begins. If either step throws, the manager
            // gets rcException in place of rcReloaded.
            FServers.Unload(true);
            FServers.Load(true);
            WriteReplyHeader(reply, rcReloaded, "");
            Log("Reload complete.");
            break;
        case arLogSettings:
        {
            Log("Requesting to update log settings...");
            std::string logPath = TrimText(request.ReadAnsiString());
            // A host started with a log folder of its own keeps it for an empty path.
            if (logPath.empty())
                logPath = FServers.DefaultLogPath();
            logPath = NormalizePath(logPath);
            TPZQLogger& logger = FServers.Logger();
            // Compared after normalising, so "/var/log" and "/var/log/" count as the same folder
            // and the logger is not switched for nothing.
            if (logPath != logger.FilePath())
            {
                Log("New log path: " + logPath);
                // The folder is created before the logger is pointed at it. If that throws, the
                // logger keeps its old path.
                ForceDirectories(logPath);
                logger.SetFilePath(logPath);
            }
            // Beyond None and Debug the logger would drop even the lines every level keeps.
            const int level = std::clamp<int>(request.ReadInt8(), llNone, llDebug);
            if (level != logger.LogLevel())
            {
                Log("New log level: " + Num(level), 0);
                logger.SetLogLevel(static_cast<TPZQLoggerLogLevel>(level));
            }
            WriteReplyHeader(reply, rcLogSettings, "");
            Log("Log settings updated.");
            break;
        }
        // An id that is not known ends here as well, and gets the same code whether or not its
        // server id was found.
        default:
            // Always answered, so a manager never waits for a reply that will not come.
            if (!server)
                Log("Server not found!");
            WriteReplyHeader(reply, rcServerNotFound, "");
            break;
        }
    }
    catch (const std::exception& e)
    {
        Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", 3);
        // Drops whatever was already written, so the manager gets one complete error reply and not
        // half of another.
        reply.Clear();
        WriteReplyHeader(reply, rcException, "");
    }
}

// Works in four steps: read and check the record, look for a reason to refuse, apply the change if
// there is none, then write the reply for the resulting code. For an update, server must point to
// the server to change. For an add it comes in null and leaves set only on success. The returned
// code is the one sent.
int TAdminServer::AddOrUpdateServer(TPZQBuffer& request, TPZQBuffer& reply, int16_t id,
                                    std::shared_ptr<IHostedServer>& server, bool& totalsChanged)
{
    totalsChanged = false;
    int8_t relayType = 1;
    TServerConfig record = ReadServerRecord(request, relayType);
    // Throws before any total, server or file has been touched.
    CheckStorable(record);
    const bool isUpdate = id == arUpdateServer;
    // The server's present share is taken off the total, so an update pays only for the
    // difference. With a limit of 100, 90 in use and a server going from 20 to 30, 90 + 30 - 20 =
    // 100 still fits; 31 would give 101 and be refused. An add has no share yet, hence 0.
    const int old = isUpdate ? (server->MaxConnections() & 0xFFFF) : 0;
    // Only a server that has audio chat now holds a share of the audio total. With 40 in use and a
    // change from 20 to 30, the new audio total is 50 if it has audio chat already, but 70 if it
    // is only now being switched on.
    const bool hasVoice = isUpdate && server->AudioChatServer() != nullptr;
    // 0 means that nothing speaks against the request. The chain below keeps the first reason it
    // meets: ports, then the connection total, then the minimum of 2, then the audio total.
    int code = 0;

    // An update passes its own id, so that the server's present ports can be told apart from those
    // of other servers.
    const TZUVServerPortError clash =
        FServers.CheckPorts(record.TCPPort, record.RelayPort, relayType, isUpdate ? server->ID() : "");
    // Port 0 would listen wherever the system chooses, and the section is refused at the
    // next start: answered as the port being unusable.
    if (record.TCPPort == 0)
        code = rcTCPPortInUse;
    else if (record.RelayPort == 0)
        code = rcRelayPortInUse;
    else if (clash._type == peTCP)
        code = rcTCPPortInUse;
    else if (clash._type == peRelay)
        code = rcRelayPortInUse;
    else if (FServers.TotalMaxClients() < FServers.MaxConnections() + record.MaxConnections - old)
        code = rcMaxClients;
    else if (record.MaxConnections <= 1)
        code = rcMinClients;
    else if (record.AudioChat && FServers.AudioChatEnabled() &&
             FServers.TotalMaxAudioChatClients() <
                 FServers.MaxAudioChatConnections() + record.MaxConnections - (hasVoice ? old : 0))
        code = rcMaxAudioChatClients;

    if (code == 0 && isUpdate)
    {
        // Read again after UpdateMaxConnections to see whether either total moved. Changing only a
        // name or a password leaves totalsChanged false, and the caller then skips the totals in
        // the log.
        const int oldTotal = FServers.MaxConnections();
        const int oldAudio = FServers.MaxAudioChatConnections();
        // Audio chat counts only when both the record and the host have it on.
        FServers.UpdateMaxConnections(server, record.MaxConnections, record.AudioChat && FServers.AudioChatEnabled());
        totalsChanged = oldTotal != FServers.MaxConnections() || oldAudio != FServers.MaxAudioChatConnections();
        FServers.SaveServerConfig(server, record, false);
        code = rcUpdated;
    }
    else if (code == 0)
    {
        THostedServerParams params;
        params.Config = record;
        params.ServerIndex = FServers.NextServerIndex();
        params.RelayType = relayType;
        // Null leaves the new server without audio chat, when either the host or the record has it
        // off.
        params.AudioChatServer =
            (FServers.AudioChatEnabled() && record.AudioChat) ? FServers.AudioChatServer() : nullptr;
        server = FServers.CreateServer(params);
        // Nothing has been registered or saved at this point, so the exception leaves the host's
        // list and the file as they were.
        if (!server)
            throw std::runtime_error("Relay type " + Num(relayType) + " is not supported.");
        // Started before it is added, so a server that cannot open its ports never reaches the
        // host's list or the configuration file.
        if (server->Start())
        {
            FServers.AddServer(server);
            // The record's own audio chat choice is kept, also while the host has it off.
            FServers.SaveServerConfig(server, record, true);
            totalsChanged = true;
            code = rcAdded;
        }
        else
        {
            Log("Server #" + Num(params.ServerIndex) +
                " will not be added because one or more of its ports are in use by another running process.");
            server->Stop();
            // server is a reference, so this clears the caller's pointer too, and the reply below
            // goes out without an id.
            server.reset();
            code = rcAddFailed;
        }
    }

    // A refused update still names its server. A refused add has none to name.
    WriteReplyHeader(reply, static_cast<int16_t>(code), server ? server->ID() : "");
    // What follows the header depends on the code: the two maximum codes carry the host's limit
    // and rcAdded carries the new server's index. The other codes send the header alone, so a
    // reader must look at the code before reading on.
    switch (code)
    {
    case rcMaxClients:
        reply.WriteUInt16(FServers.TotalMaxClients());
        Log("Max connections exceeds server maximum (" + Num(FServers.TotalMaxClients()) + ").");
        break;
    case rcMaxAudioChatClients:
        reply.WriteUInt16(FServers.TotalMaxAudioChatClients());
        Log("Max connections exceeds server audio chat maximum (" + Num(FServers.TotalMaxAudioChatClients()) + ").");
        break;
    case rcAdded:
        reply.WriteUInt16(static_cast<uint16_t>(server->ServerIndex()));
        break;
    case rcAddFailed:
        Log("Server not added as it failed to start.\nMake sure ports are not in use by another process.");
        break;
    case rcMinClients:
        Log("Max connections must be set to at least 2.");
        break;
    case rcTCPPortInUse:
        // One code covers both port 0 and a real clash, so only the log tells them apart. The
        // relay port below is treated alike.
        Log(record.TCPPort == 0 ? "TCP port 0 cannot be used." : "TCP Port is in use by another server.");
        break;
    case rcRelayPortInUse:
        Log(record.RelayPort == 0 ? "Relay port 0 cannot be used." : "Relay port is in use by another server.");
        break;
    default:
        break;
    }
    return code;
}

} // namespace zuv
