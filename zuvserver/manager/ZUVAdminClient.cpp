/*
 * Carries the manager's requests to the host over TCP and edits the configuration file directly
 * where the host cannot or need not take part. A request runs through BuildRequest, which frames
 * it, Exchange, which sends it on a connection of its own and reads the reply, and
 * SetOutcomeError, which turns the result into a return value and FLastError. Adding and updating
 * a server fall back on the file when that exchange fails, but only after a UDP ping has gone
 * unanswered. FLastError, FResponseCode, FServerID and FMaxClients are shared by the requests and
 * overwritten by the next one, so read them straight after the call they belong to.
 */
#include "zuvserver/manager/ZUVAdminClient.h"

#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/foundation/PZQUtils.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/server/AdminServer.h"
#include "zuvserver/server/ZUVServerConfig.h"

#include <algorithm>
#include <stdexcept>

namespace zuv
{

namespace
{

constexpr int16_t MsgPing = 255;
constexpr int ReplyHeaderSize = PZQPacketHeaderSize;
// Header, an empty server id and the trailer: nothing shorter is a reply.
constexpr int MinReplySize = PZQPacketHeaderSize + 1 + PZQCRCSize;

// Stands in FLastError for a reply code that SetReplyError does not know. Exchange compares
// against it and reports Comm instead, so the operator sees a full sentence and not this word.
constexpr const char* CommMarker = "comm";
constexpr const char* CommError = "Communication error with server!";
// Goes into FLastError when AddServer or UpdateServer succeeded through the file, so a filled
// FLastError does not by itself mean failure.
constexpr const char* SavedToFileNote =
    "Server configuration has been saved directly to the configuration file and "
    "will take effect once the server has been started.";
constexpr const char* SaveToFileFailed =
    "An attempt was made to save server configuration directly to the configuration file, but it failed.";
constexpr const char* DeleteFromFileFailed = "An attempt was made to delete the server configuration "
                                             "directly from the configuration file, but it failed.";
constexpr const char* NotConfirmed =
    "ZUV Server is running but did not confirm the request; the configuration file was left alone.";
constexpr const char* RunningUnregisteredDelete =
    "ZUV Server is running: a server that is not registered can only be deleted while ZUV Server is stopped.";
constexpr const char* NotRegistered =
    "This server is not registered, so ZUV Server cannot start, stop or query it "
    "on its own; reload all servers instead.";
constexpr const char* TooLong = "The server settings are too long to send.";
constexpr const char* LineBreak =
    "A server setting holds a line break, which the configuration file cannot keep.";

// The record's texts that go on the wire or into the file, checked before either.
bool TextsStorable(std::initializer_list<std::string> texts)
{
    return std::all_of(texts.begin(), texts.end(),
                       [](const std::string& t) { return TIniFile::CanHoldValue(t); });
}

// Zeroes the counts along with the flag, so a record marked offline does not go on showing old
// connections and rooms. MaxConnections stays, being a setting and not a state.
void SetOffline(TPZQData& record)
{
    record.SetBoolValue("Online", false);
    record.SetIntValue("NumConnections", 0);
    record.SetIntValue("NumGameRooms", 0);
}

} // namespace

// ---------------------------------------------------------------------------------------
// TZUVServerPingClient

TZUVServerPingClient::TZUVServerPingClient() : TPZQUDPCli(2, false, tpNormal) {}

// ---------------------------------------------------------------------------------------
// TZUVAdminClient

TZUVAdminClient::TZUVAdminClient(const std::string& confFilename)
    : TPZQTcpCli(2, false, tpNormal, BufferSize), FConfigFilename(confFilename),
      FConf(std::make_unique<TIniFile>(confFilename))
{
    SetPort(static_cast<uint16_t>(ReadAdminPort(*FConf)));
    FPingPort = ReadPingPort(*FConf);
    FPassword = FConf->ReadString(SectionZUVServer, "LocalPassword", "");
    // No local password yet: make one and store it, so the next start reads the same one back. If
    // the write fails the object is still built and uses the new password from memory; FLastError
    // then holds the reason.
    if (FPassword.empty())
    {
        FPassword = NewGUIDString(false);
        if (!FConf->WriteSecret(SectionZUVServer, "LocalPassword", FPassword))
            FLastError = FConf->LastError();
    }
    std::string address = ReadLocalAddress(*FConf);
    // Anything but a dotted IPv4 address falls back to loopback: "localhost" or an empty value
    // becomes 127.0.0.1.
    if (!IsValidIPv4Address(address))
        address = "127.0.0.1";
    SetHost(address);
}

// Defaulted here and not inline, because std::unique_ptr needs the complete TIniFile type to
// delete FConf.
TZUVAdminClient::~TZUVAdminClient() = default;

// The reload wait applies to ReloadServers, the request wait to the other TCP requests. The ping
// wait is per attempt, so a ping to a silent host can take about PingAttempts times as long.
void TZUVAdminClient::SetWaits(int requestWaitMs, int reloadWaitMs, int pingWaitMs)
{
    FRequestWaitMs = requestWaitMs;
    FReloadWaitMs = reloadWaitMs;
    FPingWaitMs = pingWaitMs;
}

// A blank folder is stored as an empty string, which HostLogFile takes as "not set"; normalizing
// it first would lose that distinction.
void TZUVAdminClient::SetDefaultLogFolder(const std::string& folder)
{
    FDefaultLogFolder = TrimText(folder).empty() ? std::string() : NormalizePath(folder);
}

// Picks the first folder that is set: the given path, then the default folder, then "log" beside
// the configuration file. The file name is appended without a separator, so this counts on
// NormalizePath ending the folder with one. With both unset, a configuration file in /etc/zuv/
// gives /etc/zuv/log/zuvserver.log.
std::string TZUVAdminClient::HostLogFile(const std::string& logPath) const
{
    const std::string path = TrimText(logPath);
    if (!path.empty())
        return NormalizePath(path) + "zuvserver.log";
    if (!FDefaultLogFolder.empty())
        return FDefaultLogFolder + "zuvserver.log";
    return NormalizePath(ExtractFilePath(FConfigFilename)) + "log/zuvserver.log";
}

std::string TZUVAdminClient::CheckConfigFileAccess(const std::string& confFilename)
{
    return CheckReadWriteAccess(confFilename);
}

// ---------------------------------------------------------------------------------------
// The exchange

bool TZUVAdminClient::BuildRequest(int16_t id, const std::string& serverId, const TFieldWriter& fields,
                                   std::string& packet)
{
    // Cleared before anything can fail, so a request that is never sent does not leave the
    // previous reply's code, id or limit behind.
    FResponseCode = 0;
    FServerID.clear();
    FMaxClients = 0;
    try
    {
        // Larger than the wire allows, so an over-long request is told apart from a fault.
        TPZQSocketBuffer request(nullptr, 2, 0xFFFF);
        TPZQPacketHeader header;
        header.MessageId = id;
        request.WriteHeader(header);
        // The order is part of the protocol: password, server id (empty when the request is not
        // about one registered server), then the request's own fields.
        request.WriteAnsiString(FPassword);
        request.WriteAnsiString(serverId);
        if (fields)
            fields(request);
        packet = request.TakeFramed(true);
    }
    catch (const EPZQBufferError&)
    {
        // An overflow of the buffer is reported through the empty packet, by the same test and
        // message as a packet that fits the buffer but exceeds BufferSize.
        packet.clear();
    }
    if (packet.empty() || packet.size() > static_cast<size_t>(BufferSize))
    {
        FLastError = TooLong;
        return false;
    }
    return true;
}

// Sends one framed packet over a fresh connection and reads one reply. NoConnect means nothing was
// sent, NoAnswer that the whole request went out but no reply came in time, Comm that sending
// broke off or the reply was unreadable or unknown. Reply means a known code arrived, which may
// still be a refusal; FLastError then tells which. The fields passed to readFields may be half
// filled unless the result is Reply.
TZUVAdminClient::TOutcome TZUVAdminClient::Exchange(const std::string& packet, int waitMs,
                                                    const std::function<void(TPZQBuffer&)>& readFields)
{
    if (Cancelled() || !Connect())
        return TOutcome::NoConnect;
    {
        // Abort may come between the check above and the end of Connect, when there is no socket
        // for it to interrupt. Testing the flag again under the lock, and publishing the socket
        // under the same lock, closes that gap.
        std::lock_guard lock(FAbortLock);
        if (FAborted)
        {
            Disconnect();
            return TOutcome::NoConnect;
        }
        FSocketInUse = ClientSocket();
    }
    TOutcome outcome = TOutcome::NoAnswer;
    const char* bytes = packet.data();
    int left = static_cast<int>(packet.size());
    // SendBuf may take fewer bytes than offered: if it takes 200 of 300, the next round sends the
    // remaining 100. Bytes left over after the loop mean the send failed.
    while (left > 0)
    {
        const int n = ClientSocket()->SendBuf(bytes, left);
        if (n <= 0)
            break;
        bytes += n;
        left -= n;
    }
    // WaitForResponse is true once the socket is readable; the reader then says what came.
    auto readReply = [&](TPZQTcpCli*, TTcpClient* socket, TPZQSocketBuffer* buffer, bool&)
    {
        // Set first, so each early return below reports a communication error; only a reply read
        // to its end changes it.
        outcome = TOutcome::Comm;
        // The reply is taken whole: its length field, its size and its trailer agree.
        if (buffer->PeekFromSocket(socket, ReplyHeaderSize) < ReplyHeaderSize)
            return;
        // The length sits at offset 2 in little-endian order and counts the whole packet, header
        // and trailer included. The header was only peeked at, so the read below starts again from
        // the packet's first byte.
        const int size = GetLE16(buffer->Buffer() + 2);
        if (size < MinReplySize || size > BufferSize)
            return;
        if (buffer->ReadFromSocket(socket, size, true) != size || !buffer->CRCPassed())
            return;
        // Cuts off the trailer once it is verified, so a field that runs past the data throws
        // instead of reading checksum bytes as a value.
        buffer->SetSize(static_cast<uint16_t>(size - PZQCRCSize));
        try
        {
            // The cast keeps a code above 32767 from turning negative when widened to int: -1
            // would become 65535.
            const int code = static_cast<uint16_t>(buffer->ReadHeader().MessageId);
            FServerID = buffer->ReadAnsiString();
            // These two refusals carry the host's limit after the server id. It has to be read
            // here, as SetReplyError puts it into the message.
            if (code == rcMaxClients || code == rcMaxAudioChatClients)
                FMaxClients = buffer->ReadUInt16();
            if (readFields && (code == rcAdded || code == rcStatus))
                readFields(*buffer);
            // Assigned after the last field, so a reply that breaks off midway leaves the code at
            // 0 and the outcome at Comm.
            FResponseCode = code;
            outcome = TOutcome::Reply;
        }
        catch (const EPZQBufferError&)
        {
            // A field beyond the reply's end: unreadable.
        }
    };
    if (left > 0)
        outcome = TOutcome::Comm;
    else if (!WaitForResponse(waitMs, readReply))
        outcome = TOutcome::NoAnswer;
    {
        // Abort uses FSocketInUse under this lock. Clearing the pointer and disconnecting in one
        // locked step keeps it from interrupting a socket that is already closed.
        std::lock_guard lock(FAbortLock);
        FSocketInUse = nullptr;
        Disconnect();
    }
    // SetReplyError runs for real replies only and leaves the refusal's text in FLastError, where
    // SetOutcomeError looks for it. An unknown code is downgraded to Comm.
    if (outcome == TOutcome::Reply && SetReplyError(FResponseCode) == false && FLastError == CommMarker)
        outcome = TOutcome::Comm;
    return outcome;
}

// Returns true with FLastError empty for the codes that mean success, false with a text for the
// rest. A new success code must be listed here, or Exchange treats the reply as a communication
// error.
bool TZUVAdminClient::SetReplyError(int code)
{
    FLastError.clear();
    switch (code)
    {
    case 256:
    case rcStopped:
    case rcStarted:
    case rcDeleted:
    case rcUpdated:
    case rcAdded:
    case rcStatus:
    case rcReloaded:
    case rcLogSettings:
        return true;
    case rcAddFailed:
        FLastError =
            "Server not added as it failed to start.\nMake sure ports are not in use by another process.";
        break;
    case rcServerNotFound:
        FLastError = "Server not found.";
        break;
    case rcAuthFailed:
        FLastError = "Authentication failed!";
        break;
    case rcMaxClients:
        FLastError = "Max connections exceeds server maximum (" + std::to_string(FMaxClients) + ").";
        break;
    case rcMinClients:
        FLastError = "Max connections must be set to at least 2.";
        break;
    case rcTCPPortInUse:
        FLastError = "TCP Port is in use by another server.";
        break;
    case rcRelayPortInUse:
        FLastError = "Relay port is in use by another server.";
        break;
    case rcMaxAudioChatClients:
        FLastError =
            "Max connections exceeds server audio chat maximum (" + std::to_string(FMaxClients) + ").";
        break;
    case rcException:
        FLastError = "Unhandled exception occurred!";
        break;
    default:
        FLastError = CommMarker;
        break;
    }
    return false;
}

// Meant to be called while another thread waits in Exchange: the interrupt ends that wait early.
// The flag is not cleared again here, so later exchanges on this object end at once with
// NoConnect.
void TZUVAdminClient::Abort()
{
    std::lock_guard lock(FAbortLock);
    FAborted = true;
    if (FSocketInUse)
        FSocketInUse->Interrupt();
}

bool TZUVAdminClient::Cancelled()
{
    std::lock_guard lock(FAbortLock);
    return FAborted;
}

// Must directly follow Exchange, since for a Reply it judges success by whether SetReplyError left
// FLastError empty. The wait is needed only for the message.
bool TZUVAdminClient::SetOutcomeError(TOutcome outcome, int waitMs)
{
    // Tested ahead of the outcome because an interrupted wait looks like NoAnswer or Comm. A reply
    // that did arrive counts even if Abort was called meanwhile.
    if (outcome != TOutcome::Reply && Cancelled())
    {
        FLastError = "The request was cancelled.";
        return false;
    }
    switch (outcome)
    {
    case TOutcome::NoConnect:
        FLastError = "Unable to connect to ZUV Server at [" + Host() + ":" + std::to_string(Port()) + "].";
        return false;
    case TOutcome::NoAnswer:
        // Rounds up to whole seconds: 1500 ms is reported as 2 and 1000 ms as 1.
        FLastError =
            "No answer from ZUV Server within " + std::to_string((waitMs + 999) / 1000) + " seconds.";
        return false;
    case TOutcome::Comm:
        FLastError = CommError;
        return false;
    case TOutcome::Reply:
        break;
    }
    return FLastError.empty();
}

// Without an ID the host has nothing to look the server up by, so no request is sent. Returns
// false so callers can return its result directly.
bool TZUVAdminClient::RefuseUnregistered(TPZQData& record)
{
    SetOffline(record);
    FResponseCode = 0;
    FLastError = NotRegistered;
    return false;
}

// ---------------------------------------------------------------------------------------
// Requests

bool TZUVAdminClient::GetServerStatus(TPZQData& record)
{
    FLastError.clear();
    const std::string id = record.GetStringValue("ID");
    if (id.empty())
        return RefuseUnregistered(record);
    std::string packet;
    if (!BuildRequest(arServerStatus, id, {}, packet))
        return false;
    bool online = false;
    uint16_t maxConnections = 0, connections = 0, rooms = 0;
    const TOutcome outcome = Exchange(packet, FRequestWaitMs,
                                      [&](TPZQBuffer& b)
                                      {
                                          online = b.ReadBool();
                                          maxConnections = b.ReadUInt16();
                                          connections = b.ReadUInt16();
                                          rooms = b.ReadUInt16();
                                      });
    const bool ok = SetOutcomeError(outcome, FRequestWaitMs);
    // Without a readable reply nothing is known about the server, so the record keeps its last
    // state. A refusal from the host, by contrast, marks it offline below. StartOrStop relies on
    // this difference.
    if (outcome != TOutcome::Reply)
        return false;
    if (ok)
    {
        record.SetBoolValue("Online", online);
        record.SetIntValue("MaxConnections", maxConnections);
        record.SetIntValue("NumConnections", connections);
        record.SetIntValue("NumGameRooms", rooms);
    }
    else
        SetOffline(record);
    return ok;
}

bool TZUVAdminClient::StartOrStop(TPZQData& record, bool start)
{
    FLastError.clear();
    const std::string id = record.GetStringValue("ID");
    if (id.empty())
        return RefuseUnregistered(record);
    std::string packet;
    if (!BuildRequest(start ? arStartServer : arStopServer, id, {}, packet))
        return false;
    if (!SetOutcomeError(Exchange(packet, FRequestWaitMs), FRequestWaitMs))
        return false;
    // The host answers whether or not the server came up or went down: ask. The answer
    // goes to a record of its own, for the caller's may hold edits not saved yet (the
    // status would put the host's connection limit over one).
    TPZQData status;
    status.SetStringValue("ID", id);
    const bool answered = GetServerStatus(status);
    // "Online" is missing from the fresh record unless the host replied to the status request, so
    // a lost reply leaves the caller's record as it was.
    if (status.Exists("Online"))
    {
        record.SetBoolValue("Online", status.GetBoolValue("Online"));
        record.SetIntValue("NumConnections", status.GetIntValue("NumConnections"));
        record.SetIntValue("NumGameRooms", status.GetIntValue("NumGameRooms"));
    }
    if (!answered)
        return false;
    // The status decides, not the reply to the start or stop request: a start followed by a status
    // of offline is a failure, and so is a stop followed by online.
    if (status.GetBoolValue("Online") != start)
    {
        FLastError = start ? "Server failed to start." : "Server failed to stop.";
        return false;
    }
    // The status reply may still count connections or rooms of a server that has just stopped;
    // this zeroes them.
    if (!start)
        SetOffline(record);
    return true;
}

bool TZUVAdminClient::StartServer(TPZQData& record)
{
    return StartOrStop(record, true);
}

bool TZUVAdminClient::StopServer(TPZQData& record)
{
    return StartOrStop(record, false);
}

bool TZUVAdminClient::DeleteServer(TPZQData& record)
{
    FLastError.clear();
    FResponseCode = 0;
    const std::string id = record.GetStringValue("ID");
    if (id.empty())
    {
        // The running host holds the section too and would write it back.
        if (PingServer(""))
        {
            FLastError = RunningUnregisteredDelete;
            return false;
        }
        if (DeleteServerFromConfig(record))
            return true;
        FLastError = DeleteFromFileFailed;
        return false;
    }
    std::string packet;
    // A registered server is deleted by the host alone. Unlike adding or updating, there is no
    // fallback to the file when the host cannot be reached.
    if (!BuildRequest(arDeleteServer, id, {}, packet))
        return false;
    return SetOutcomeError(Exchange(packet, FRequestWaitMs), FRequestWaitMs);
}

namespace
{

// The fields of requests 260 and 261.
void WriteServerFields(TPZQBuffer& b, TPZQData& r)
{
    // The reply side reads these by position, so order and widths are the wire format. The casts
    // cut values without a check: port 70000 would go out as 4464, so ranges must be checked
    // before the record gets here.
    b.WriteAnsiString(r.GetStringValue("Name"));
    b.WriteAnsiString(r.GetStringValue("Host"));
    b.WriteAnsiString(r.GetStringValue("Password"));
    b.WriteUInt16(static_cast<uint16_t>(r.GetIntValue("TCPPort")));
    b.WriteUInt16(static_cast<uint16_t>(r.GetIntValue("RelayPort")));
    b.WriteInt8(static_cast<int8_t>(r.GetIntValue("RelayType")));
    b.WriteUInt16(static_cast<uint16_t>(r.GetIntValue("MaxConnections")));
    b.WriteBool(r.GetBoolValue("NoPlayerRooms"));
    b.WriteBool(r.GetBoolValue("FriendRooms"));
    b.WriteBool(r.GetBoolValue("FriendPrivateAccess"));
    b.WriteBool(r.GetBoolValue("HidePings"));
    b.WriteAnsiString(r.GetStringValue("WelcomeMessage"));
    b.WriteBool(r.GetBoolValue("AudioChat"));
    b.WriteUInt8(static_cast<uint8_t>(r.GetIntValue("MaxCodec")));
    b.WriteUInt8(static_cast<uint8_t>(r.GetIntValue("MaxCodecQuality")));
}

bool ServerTextsStorable(TPZQData& r)
{
    return TextsStorable({r.GetStringValue("Name"), r.GetStringValue("Host"), r.GetStringValue("Password"),
                          r.GetStringValue("WelcomeMessage")});
}

} // namespace

bool TZUVAdminClient::AddServer(TPZQData& record)
{
    FLastError.clear();
    if (!ServerTextsStorable(record))
    {
        FLastError = LineBreak;
        return false;
    }
    std::string packet;
    if (!BuildRequest(
            arAddServer, "", [&](TPZQBuffer& b) { WriteServerFields(b, record); }, packet))
        return false;
    uint16_t index = 0;
    const TOutcome outcome = Exchange(packet, FRequestWaitMs, [&](TPZQBuffer& b) { index = b.ReadUInt16(); });
    // NoAnswer is left out on purpose: the host received the whole request and may still carry it
    // out, and a second add through the file could then duplicate the server.
    if (outcome == TOutcome::NoConnect || outcome == TOutcome::Comm)
    {
        // The file stands in for the host only while the host is down.
        if (PingServer(""))
        {
            FLastError = NotConfirmed;
            return false;
        }
        if (!AddServerToConfig(record))
        {
            FLastError = SaveToFileFailed;
            return false;
        }
        // Success with a text in FLastError: callers must go by the return value and may show the
        // text as a note.
        FLastError = SavedToFileNote;
        record.SetBoolValue("Added", true);
        return true;
    }
    if (!SetOutcomeError(outcome, FRequestWaitMs))
        return false;
    record.SetStringValue("ID", FServerID);
    record.SetIntValue("Index", index);
    record.SetBoolValue("Added", true);
    return true;
}

bool TZUVAdminClient::UpdateServer(TPZQData& record)
{
    FLastError.clear();
    // Reset first, so whichever way the update fails the record says so; the two success paths set
    // it to true.
    record.SetBoolValue("Updated", false);
    if (!ServerTextsStorable(record))
    {
        FLastError = LineBreak;
        return false;
    }
    const std::string id = record.GetStringValue("ID");
    auto saveToFile = [&]
    {
        if (!UpdateServerInConfig(record))
        {
            FLastError = SaveToFileFailed;
            return false;
        }
        FLastError = SavedToFileNote;
        record.SetBoolValue("Updated", true);
        return true;
    };
    std::string packet;
    // Built before the ID is looked at, so a record that will go to the file alone is held to the
    // same length limit as one that is sent.
    if (!BuildRequest(
            arUpdateServer, id, [&](TPZQBuffer& b) { WriteServerFields(b, record); }, packet))
        return false;
    if (id.empty())
        return saveToFile();
    const TOutcome outcome = Exchange(packet, FRequestWaitMs);
    if (outcome == TOutcome::NoConnect || outcome == TOutcome::Comm)
    {
        if (PingServer(""))
        {
            FLastError = NotConfirmed;
            return false;
        }
        return saveToFile();
    }
    if (!SetOutcomeError(outcome, FRequestWaitMs))
        return false;
    record.SetBoolValue("Updated", true);
    return true;
}

bool TZUVAdminClient::ReloadServers()
{
    FLastError.clear();
    std::string packet;
    if (!BuildRequest(arReloadServers, "", {}, packet))
        return false;
    return SetOutcomeError(Exchange(packet, FReloadWaitMs), FReloadWaitMs);
}

bool TZUVAdminClient::UpdateLogSettings(TPZQData& settings)
{
    FLastError.clear();
    const std::string path = settings.GetStringValue("LogPath");
    const int level = settings.GetIntValue("LogLevel");
    if (!TextsStorable({path}))
    {
        FLastError = "The log path holds a line break, which the configuration file cannot keep.";
        return false;
    }
    std::string packet;
    if (!BuildRequest(
            arLogSettings, "",
            [&](TPZQBuffer& b)
            {
                b.WriteAnsiString(path);
                b.WriteInt8(static_cast<int8_t>(level));
            },
            packet))
        return false;
    // The file is written before the host is told, and after the request was built, so settings
    // too long to send leave the file untouched.
    TIniFile::TBatch batch;
    batch.WriteString(SectionZUVServer, "LogPath", path);
    batch.WriteInteger(SectionZUVServer, "LogLevel", level);
    if (!FConf->Apply(batch))
    {
        FLastError = FConf->LastError();
        return false;
    }
    const TOutcome outcome = Exchange(packet, FRequestWaitMs);
    // The file holds the settings: a host that is down reads them when it starts.
    if (outcome == TOutcome::NoConnect || outcome == TOutcome::NoAnswer)
    {
        FLastError.clear();
        return true;
    }
    // A refusal or a garbled reply is still reported as an error, although the file already holds
    // the new settings.
    return SetOutcomeError(outcome, FRequestWaitMs);
}

// True as soon as one attempt brings back any data; the content of the answer is not examined. An
// empty id asks for the host as a whole, which is how the callers here decide whether the file may
// be changed. FLastError is left alone, so callers set their own text.
bool TZUVAdminClient::PingServer(const std::string& serverId)
{
    FResponseCode = 0;
    TZUVServerPingClient ping;
    ping.SetHost(Host());
    ping.SetPort(static_cast<uint16_t>(FPingPort));
    if (!ping.Connect(BufferSize))
        return false;
    bool online = false;
    try
    {
        TPZQPacketHeader header;
        header.MessageId = MsgPing;
        ping.Buffer()->WriteHeader(header);
        ping.Buffer()->WriteAnsiString(serverId);
    }
    catch (const EPZQBufferError&)
    {
        return false;
    }
    // A fixed number of tries, however long each wait really takes.
    for (int attempt = 0; attempt < PingAttempts && !online; ++attempt)
    {
        ping.Buffer()->Send(false, true);
        ping.WaitForResponse(FPingWaitMs,
                             [&](TPZQUDPCli*, TUdpSocket* socket, TPZQSocketBuffer* buffer, bool&)
                             { online = buffer->ReadFromSocket(socket, -1, true) > 0; });
    }
    ping.Disconnect();
    return online;
}

// ---------------------------------------------------------------------------------------
// The configuration file

std::unique_ptr<TPZQData> TZUVAdminClient::GetZUVCredentials()
{
    auto r = std::make_unique<TPZQData>();
    const TLoginConfig login = ReadLoginConfig(*FConf);
    r->SetStringValue("Username", login.Username);
    r->SetStringValue("Password", login.Password);
    r->SetBoolValue("RestrictToIP", login.RestrictToIP);
    return r;
}

// The access token is dropped only when both name and password are non-blank; with either one
// blank it stays and the host keeps using it. FLastError is written on failure only and not
// cleared on success, so look at it only after false.
bool TZUVAdminClient::UpdateZUVCredentials(TPZQData& record)
{
    const std::string user = record.GetStringValue("Username");
    const std::string password = record.GetStringValue("Password");
    TIniFile::TBatch batch;
    batch.WriteString(SectionLogin, "Username", user);
    batch.WriteSecret(SectionLogin, "Password", password);
    batch.WriteBool(SectionLogin, "RestrictToIP", record.GetBoolValue("RestrictToIP"));
    // While a token is stored the host logs in with it and never looks at these.
    if (!TrimText(user).empty() && !TrimText(password).empty())
        batch.WriteString(SectionLogin, "AccessToken", "");
    if (FConf->Apply(batch))
        return true;
    FLastError = FConf->LastError();
    return false;
}

std::unique_ptr<TPZQData> TZUVAdminClient::GetAudioChatSettings()
{
    auto r = std::make_unique<TPZQData>();
    r->SetBoolValue("Enabled", FConf->ReadBool(SectionAudioChat, "Enabled", true));
    r->SetIntValue("Port", FConf->ReadInteger(SectionAudioChat, "Port", DefaultAudioChatPort));
    return r;
}

bool TZUVAdminClient::UpdateAudioChatSettings(TPZQData& record)
{
    TIniFile::TBatch batch;
    batch.WriteBool(SectionAudioChat, "Enabled", record.GetBoolValue("Enabled"));
    batch.WriteInteger(SectionAudioChat, "Port", record.GetIntValue("Port"));
    if (FConf->Apply(batch))
        return true;
    FLastError = FConf->LastError();
    return false;
}

// The record's "Port" is the file's "AdminPort". "Password" is the remote one, separate from the
// "LocalPassword" this client sends with its requests.
std::unique_ptr<TPZQData> TZUVAdminClient::GetRemoteAdminServerSettings()
{
    auto r = std::make_unique<TPZQData>();
    r->SetIntValue("Port", FConf->ReadInteger(SectionZUVServer, "AdminPort", DefaultAdminPort));
    r->SetStringValue("Password", FConf->ReadString(SectionZUVServer, "Password", ""));
    return r;
}

// Changes the file alone: this object goes on using the port its constructor set.
bool TZUVAdminClient::UpdateRemoteAdminServerSettings(TPZQData& record)
{
    TIniFile::TBatch batch;
    batch.WriteSecret(SectionZUVServer, "Password", record.GetStringValue("Password"));
    batch.WriteInteger(SectionZUVServer, "AdminPort", record.GetIntValue("Port"));
    if (FConf->Apply(batch))
        return true;
    FLastError = FConf->LastError();
    return false;
}

std::unique_ptr<TPZQData> TZUVAdminClient::GetLogSettings()
{
    auto r = std::make_unique<TPZQData>();
    // An empty path is passed on as it is; HostLogFile works out which folder it stands for.
    r->SetStringValue("LogPath", FConf->ReadString(SectionZUVServer, "LogPath", ""));
    r->SetIntValue("LogLevel", FConf->ReadInteger(SectionZUVServer, "LogLevel", DefaultLogLevel));
    return r;
}

std::unique_ptr<TPZQData> TZUVAdminClient::GetServerIDs()
{
    auto list = std::make_unique<TPZQData>();
    const int count = FConf->ReadInteger(SectionZUVServer, "NumServers", 0);
    // Sections are numbered from 1. A number without a section still gets an entry, with empty ID
    // and name, so Index matches the section number throughout.
    for (int n = 1; n <= count; ++n)
    {
        const std::string section = ServerSectionName(n);
        TPZQData* entry = list->Add();
        entry->SetIntValue("Index", n);
        entry->SetStringValue("ID", TrimText(FConf->ReadString(section, "ID", "")));
        entry->SetStringValue("Name", TrimText(FConf->ReadString(section, "Name", "")));
    }
    // With no servers nothing was added and the record is not an array yet; this makes it an empty
    // one, so callers can treat both cases alike.
    if (!list->IsArray())
        list->SetAsJSON("[]");
    return list;
}

std::unique_ptr<TPZQData> TZUVAdminClient::GetServer(int index)
{
    const std::string section = ServerSectionName(index);
    if (index < 1 || !FConf->SectionExists(section))
        return nullptr;
    // The host's own reading and defaults, so that what the manager shows and saves back
    // is what the host runs with.
    const TServerConfig c = ReadServerConfig(*FConf, section);
    auto r = std::make_unique<TPZQData>();
    r->SetIntValue("Index", index);
    r->SetStringValue("ID", c.ID);
    r->SetStringValue("Name", c.Name);
    r->SetStringValue("Host", c.Host);
    r->SetStringValue("Password", c.Password);
    r->SetStringValue("WelcomeMessage", c.WelcomeMessage);
    r->SetIntValue("RelayType", 1);
    r->SetIntValue("TCPPort", c.TCPPort);
    r->SetIntValue("RelayPort", c.RelayPort);
    r->SetIntValue("MaxConnections", c.MaxConnections);
    r->SetIntValue("MaxCodec", c.MaxCodec);
    r->SetIntValue("MaxCodecQuality", c.MaxCodecQuality);
    r->SetBoolValue("HidePings", c.HidePings);
    r->SetBoolValue("NoPlayerRooms", c.NoPlayerRooms);
    r->SetBoolValue("FriendPrivateAccess", c.FriendPrivateAccess);
    r->SetBoolValue("FriendRooms", c.FriendRooms);
    r->SetBoolValue("AudioChat", c.AudioChat);
    return r;
}

namespace
{

// The counterpart of GetServer for writing to the file. A new server setting has to be added here,
// in GetServer and in WriteServerFields, or it is lost on one of the paths. The record keeps the
// relay type as a number, the configuration as text.
TServerConfig ServerConfigOf(TPZQData& r)
{
    TServerConfig c;
    c.ID = r.GetStringValue("ID");
    c.Name = r.GetStringValue("Name");
    c.Host = r.GetStringValue("Host");
    c.TCPPort = r.GetIntValue("TCPPort");
    c.RelayPort = r.GetIntValue("RelayPort");
    c.RelayType = RelayTypeText(r.GetIntValue("RelayType"));
    c.MaxConnections = r.GetIntValue("MaxConnections");
    c.Password = r.GetStringValue("Password");
    c.HidePings = r.GetBoolValue("HidePings");
    c.NoPlayerRooms = r.GetBoolValue("NoPlayerRooms");
    c.FriendPrivateAccess = r.GetBoolValue("FriendPrivateAccess");
    c.FriendRooms = r.GetBoolValue("FriendRooms");
    c.WelcomeMessage = r.GetStringValue("WelcomeMessage");
    c.AudioChat = r.GetBoolValue("AudioChat");
    c.MaxCodec = r.GetIntValue("MaxCodec");
    c.MaxCodecQuality = r.GetIntValue("MaxCodecQuality");
    return c;
}

} // namespace

bool TZUVAdminClient::AddServerToConfig(TPZQData& record)
{
    // A missing or negative count is taken as 0, so the first server becomes number 1; with 3
    // servers the new one gets section 4. Erasing that section first clears keys left there by an
    // earlier server.
    const int n = std::max(0, FConf->ReadInteger(SectionZUVServer, "NumServers", 0)) + 1;
    const TServerConfig c = ServerConfigOf(record);
    TIniFile::TBatch batch;
    batch.WriteInteger(SectionZUVServer, "NumServers", n);
    // The host registers the server and writes its ID when it loads the section.
    batch.EraseSection(ServerSectionName(n));
    WriteServerConfig(batch, ServerSectionName(n), c, false);
    if (!FConf->Apply(batch))
        return false;
    // Only Index is filled in. Until the host has given the server an ID, status, start and stop
    // requests for it are refused.
    record.SetIntValue("Index", n);
    return true;
}

bool TZUVAdminClient::UpdateServerInConfig(TPZQData& record)
{
    // The section is found by Index, not by ID, so Index must still match the file. Deleting an
    // earlier server moves the later ones down by one and makes their old Index wrong.
    const int index = record.GetIntValue("Index");
    const std::string section = ServerSectionName(index);
    if (index < 1 || !FConf->SectionExists(section))
        return false;
    const TServerConfig c = ServerConfigOf(record);
    return WriteServerConfig(*FConf, section, c, false);
}

bool TZUVAdminClient::DeleteServerFromConfig(TPZQData& record)
{
    const int n = FConf->ReadInteger(SectionZUVServer, "NumServers", 0);
    const int i = record.GetIntValue("Index");
    // Also refuses everything when the count is 0, before a section is touched.
    if (i < 1 || i > n)
        return false;
    TIniFile::TBatch batch;
    // Closes the gap by moving later sections down one number. With 4 servers and Index 2, section
    // 3 is copied to 2 and 4 to 3; then section 4 is erased and the count becomes 3. Deleting the
    // last server skips the loop. Going upward matters, as each section is copied before its
    // number is reused.
    for (int k = i + 1; k <= n; ++k)
        CopySection(*FConf, batch, ServerSectionName(k), ServerSectionName(k - 1));
    batch.EraseSection(ServerSectionName(n));
    batch.WriteInteger(SectionZUVServer, "NumServers", n - 1);
    return FConf->Apply(batch);
}

} // namespace zuv
