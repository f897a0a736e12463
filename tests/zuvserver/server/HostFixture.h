#pragma once

// Fixtures of the server host's tests: a scripted game server, a host in a temporary
// folder on reserved loopback ports, and a manager's side of the admin protocol.

#include "tests/support/ReservedPorts.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/server/HostedServer.h"
#include "zuvserver/server/ZUVServers.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zuv::test {

// A game server that does what the test says: it "registers" on its first start
// (an empty ID becomes "srv-<TCP port>") and fails to start when its TCP port is
// in FailPorts.
class TFakeHostedServer : public IHostedServer
{
public:
    explicit TFakeHostedServer(const THostedServerParams& p) : P(p), FIndex(p.ServerIndex) {}

    std::string ID() const override { return P.Config.ID; }
    std::string Name() const override { return P.Config.Name; }
    std::string Host() const override { return P.Config.Host; }
    bool NoPlayerRooms() const override { return P.Config.NoPlayerRooms; }
    int ServerIndex() const override { return FIndex; }
    void SetServerIndex(int index) override { FIndex = index; }
    int MaxConnections() const override { return P.Config.MaxConnections; }
    IXQJVirtualServer* AudioChatServer() const override { return P.AudioChatServer; }
    int TCPPort() const override { return P.Config.TCPPort; }
    int RelayPort() const override { return P.Config.RelayPort; }
    int RelayType() const override { return P.RelayType; }
    bool HidePings() const override { return P.Config.HidePings; }
    bool Stopped() const override { return FStopped; }
    bool ReloadConfig() const override { return FReload; }
    void SetReloadConfig(bool value) override { FReload = value; }
    bool Registered() const override { return !P.Config.ID.empty(); }
    bool AlreadyRegistered() const override { return false; }
    int ConnectionCount() const override { return Connections; }
    int NetworkCount() const override { return Networks; }
    bool Start() override
    {
        if (FailStart)
            return false;
        if (P.Config.ID.empty())
            P.Config.ID = "srv-" + std::to_string(P.Config.TCPPort);
        FStopped = false;
        ++Starts;
        return true;
    }
    void Stop() override { FStopped = true; }
    bool ZUVDelete() override
    {
        Unregistered = true;
        return true;
    }
    void Update(const TServerConfig& config, const std::string& localAddress, IXQJVirtualServer* ac) override
    {
        const std::string id = P.Config.ID;
        P.Config = config;
        P.Config.ID = id;
        P.LocalAddress = localAddress;
        P.AudioChatServer = ac;
        ++Updates;
    }

    THostedServerParams P;
    std::atomic<int> FIndex;
    std::atomic<bool> FStopped{true};
    std::atomic<bool> FReload{false};
    bool FailStart = false;
    bool Unregistered = false;
    int Connections = 0;
    int Networks = 0;
    int Starts = 0;
    int Updates = 0;
};

// A host in a temporary folder whose ping and admin servers use reserved loopback ports.
class THostFixture
{
public:
    static constexpr const char* LocalPassword = "local-secret";
    static constexpr const char* RemotePassword = "remote-secret";

    THostFixture()
    {
        PingPort = ReservedPort();
        AdminPort = ReservedPort();
    }
    ~THostFixture()
    {
        if (Host)
            Host->Unload(false);
    }

    [[nodiscard]] std::string ConfFile() const { return Dir.File("zuvserver.conf"); }
    [[nodiscard]] std::string LogFile() const { return Dir.File("log/zuvserver.log"); }

    // The [ZUVServer] and [AudioChat] sections for this fixture's ports, then extra.
    void WriteConfig(const std::string& extra, int numServers)
    {
        std::ofstream(ConfFile(), std::ios::binary)
            << "[ZUVServer]\r\nPingPort=" << PingPort << "\r\nAdminPort=" << AdminPort
            << "\r\nLocalAddress=127.0.0.1\r\nLocalPassword=" << LocalPassword << "\r\nPassword=" << RemotePassword
            << "\r\nNumServers=" << numServers << "\r\n\r\n[AudioChat]\r\nEnabled=0\r\n\r\n"
            << extra;
    }

    static std::string ServerSection(int n, int tcpPort, int maxConnections, const std::string& more = "")
    {
        return "[Server" + std::to_string(n) + "]\r\nName=S" + std::to_string(n) + "\r\nTCPPort=" +
               std::to_string(tcpPort) + "\r\nRelayPort=" + std::to_string(tcpPort + 1) +
               "\r\nMaxConnections=" + std::to_string(maxConnections) + "\r\n" + more + "\r\n";
    }

    TZUVServers& MakeHost()
    {
        Host = std::make_unique<TZUVServers>(THostOptions{Dir.Path(), Dir.Path() + "/log"},
                                             [this](const THostedServerParams& p) {
                                                 auto s = std::make_shared<TFakeHostedServer>(p);
                                                 s->FailStart = FailPorts.count(p.Config.TCPPort) > 0;
                                                 std::lock_guard lock(CreatedLock);
                                                 Created.push_back(s);
                                                 return s;
                                             });
        return *Host;
    }

    // The server the host holds with section number n.
    std::shared_ptr<TFakeHostedServer> Server(int n)
    {
        for (const auto& s : Host->Servers())
            if (s->ServerIndex() == n)
                return std::static_pointer_cast<TFakeHostedServer>(s);
        return nullptr;
    }

    [[nodiscard]] std::string LogText() const { return ReadFileBytes(LogFile()).value_or(""); }
    bool WaitForLog(const std::string& text, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, timeoutMs);
    }

    TTempDir Dir;
    uint16_t PingPort = 0;
    uint16_t AdminPort = 0;
    std::set<int> FailPorts;
    std::unique_ptr<TZUVServers> Host;
    std::mutex CreatedLock; // guards Created
    std::vector<std::shared_ptr<TFakeHostedServer>> Created;
};

struct TAdminReply
{
    int Code = 0;
    std::string ServerId;
    std::vector<uint8_t> Fields; // after the server id, before the CRC trailer
};

// The manager's side: a TCP connection that sends framed requests.
class TAdminTestClient
{
public:
    explicit TAdminTestClient(uint16_t port)
    {
        FSocket.SetRemoteHost("127.0.0.1");
        FSocket.SetRemotePort(std::to_string(port));
        FSocket.SetActive(true);
    }
    [[nodiscard]] bool Connected() const { return FSocket.Connected(); }

    // Sends one request; fields writes the request's own fields.
    bool Send(int16_t id, const std::string& password, const std::string& serverId,
              const std::function<void(TPZQBuffer&)>& fields = {})
    {
        TPZQSocketBuffer buf(&FSocket, 2, 1024);
        TPZQPacketHeader header;
        header.MessageId = id;
        buf.WriteHeader(header);
        buf.WriteAnsiString(password);
        buf.WriteAnsiString(serverId);
        if (fields)
            fields(buf);
        return buf.Send(true, true) > 0;
    }
    bool SendRaw(const std::vector<uint8_t>& bytes)
    {
        return FSocket.SendBuf(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    std::optional<TAdminReply> Read(int timeoutMs = 10000)
    {
        bool ready = false;
        if (!FSocket.Select(&ready, nullptr, nullptr, timeoutMs) || !ready)
            return std::nullopt;
        TPZQSocketBuffer buf(nullptr, 2, 1024);
        if (buf.PeekFromSocket(&FSocket, 12) < 12)
            return std::nullopt;
        const int size = GetLE16(buf.Buffer() + 2);
        if (buf.ReadFromSocket(&FSocket, size, true) != size || !buf.CRCPassed())
            return std::nullopt;
        buf.SetSize(static_cast<uint16_t>(size - 4));
        TAdminReply reply;
        reply.Code = static_cast<uint16_t>(buf.ReadHeader().MessageId);
        reply.ServerId = buf.ReadAnsiString();
        reply.Fields.assign(buf.Buffer() + buf.Position(), buf.Buffer() + buf.Size());
        return reply;
    }

    std::optional<TAdminReply> Request(int16_t id, const std::string& password, const std::string& serverId,
                                       const std::function<void(TPZQBuffer&)>& fields = {})
    {
        if (!Send(id, password, serverId, fields))
            return std::nullopt;
        return Read();
    }

    // True when the server closed the connection within timeoutMs.
    bool WaitClosed(int timeoutMs)
    {
        bool ready = false;
        if (!FSocket.Select(&ready, nullptr, nullptr, timeoutMs) || !ready)
            return false;
        uint8_t b;
        return FSocket.ReceiveBuf(&b, 1) <= 0;
    }

private:
    TTcpClient FSocket;
};

// The server record of requests 260 and 261.
struct TServerRecord
{
    std::string Name = "New";
    std::string Host = "host.example";
    std::string Password = "pw";
    uint16_t TCPPort = 0;
    uint16_t RelayPort = 0;
    int8_t RelayType = 1;
    uint16_t MaxConnections = 8;
    bool NoPlayerRooms = true, FriendRooms = false, FriendPrivateAccess = false, HidePings = true;
    std::string WelcomeMessage = "Welcome";
    bool AudioChat = false;
    uint8_t MaxCodec = 2, MaxCodecQuality = 7;

    void Write(TPZQBuffer& b) const
    {
        b.WriteAnsiString(Name);
        b.WriteAnsiString(Host);
        b.WriteAnsiString(Password);
        b.WriteUInt16(TCPPort);
        b.WriteUInt16(RelayPort);
        b.WriteInt8(RelayType);
        b.WriteUInt16(MaxConnections);
        b.WriteBool(NoPlayerRooms);
        b.WriteBool(FriendRooms);
        b.WriteBool(FriendPrivateAccess);
        b.WriteBool(HidePings);
        b.WriteAnsiString(WelcomeMessage);
        b.WriteBool(AudioChat);
        b.WriteUInt8(MaxCodec);
        b.WriteUInt8(MaxCodecQuality);
    }
};

// The lines of one server section as the configuration file must hold them, keys spelt
// out here and not taken from the writer: a misspelt or swapped key shows.
inline std::string GoldenServerSection(int n, const std::string& id, const TServerConfig& c)
{
    const auto flag = [](bool b) { return b ? "1" : "0"; };
    std::string text = "[Server" + std::to_string(n) + "]\r\n";
    if (!id.empty())
        text += "ID=" + id + "\r\n";
    text += "Name=" + c.Name + "\r\nHost=" + c.Host + "\r\nTCPPort=" + std::to_string(c.TCPPort) +
            "\r\nRelayPort=" + std::to_string(c.RelayPort) +
            "\r\nRelayType=ipx\r\nMaxConnections=" + std::to_string(c.MaxConnections) +
            "\r\nPassword=" + c.Password + "\r\nHidePings=" + flag(c.HidePings) +
            "\r\nNoPlayerRooms=" + flag(c.NoPlayerRooms) +
            "\r\nFriendPrivateAccess=" + flag(c.FriendPrivateAccess) +
            "\r\nFriendRooms=" + flag(c.FriendRooms) + "\r\nWelcomeMessage=" + c.WelcomeMessage +
            "\r\nAudioChat=" + flag(c.AudioChat) + "\r\nMaxCodec=" + std::to_string(c.MaxCodec) +
            "\r\nMaxCodecQuality=" + std::to_string(c.MaxCodecQuality) + "\r\n";
    return text;
}

// The text of section name in a configuration file, up to the next section, without the
// blank lines that end it.
inline std::string SectionText(const std::string& file, const std::string& name)
{
    const size_t start = file.find("[" + name + "]\r\n");
    if (start == std::string::npos)
        return {};
    size_t end = file.find("\r\n[", start);
    end = end == std::string::npos ? file.size() : end + 2;
    std::string text = file.substr(start, end - start);
    while (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0)
        text.resize(text.size() - 2);
    return text;
}

// Three settings of the five switches of a server section (HidePings, NoPlayerRooms,
// FriendPrivateAccess, FriendRooms, AudioChat) in which any two switches differ at
// least once, so no swap of two of them goes unseen; the first is all non-default.
struct TSwitches
{
    bool HidePings, NoPlayerRooms, FriendPrivateAccess, FriendRooms, AudioChat;
};
inline constexpr TSwitches SwitchSettings[] = {
    {false, false, true, true, false},
    {false, true, false, true, true},
    {true, false, false, false, true},
};

// A server configuration whose every other field has a value of its own, none a default.
inline TServerConfig DistinctServerConfig(int tcpPort, int variant)
{
    const TSwitches& s = SwitchSettings[variant];
    const std::string v = std::to_string(variant);
    TServerConfig c;
    c.Name = "Name " + v;
    c.Host = "host" + v + ".example";
    c.Password = "pass-" + v;
    c.TCPPort = tcpPort;
    c.RelayPort = tcpPort + 101;
    c.RelayType = "ipx";
    c.MaxConnections = 12 + variant;
    c.HidePings = s.HidePings;
    c.NoPlayerRooms = s.NoPlayerRooms;
    c.FriendPrivateAccess = s.FriendPrivateAccess;
    c.FriendRooms = s.FriendRooms;
    c.AudioChat = s.AudioChat;
    c.WelcomeMessage = "Welcome " + v;
    c.MaxCodec = 1;
    c.MaxCodecQuality = 5 - variant;
    return c;
}

// The record of requests 260 and 261 carrying config.
inline TServerRecord RecordOf(const TServerConfig& c)
{
    TServerRecord r;
    r.Name = c.Name;
    r.Host = c.Host;
    r.Password = c.Password;
    r.TCPPort = static_cast<uint16_t>(c.TCPPort);
    r.RelayPort = static_cast<uint16_t>(c.RelayPort);
    r.MaxConnections = static_cast<uint16_t>(c.MaxConnections);
    r.NoPlayerRooms = c.NoPlayerRooms;
    r.FriendRooms = c.FriendRooms;
    r.FriendPrivateAccess = c.FriendPrivateAccess;
    r.HidePings = c.HidePings;
    r.WelcomeMessage = c.WelcomeMessage;
    r.AudioChat = c.AudioChat;
    r.MaxCodec = static_cast<uint8_t>(c.MaxCodec);
    r.MaxCodecQuality = static_cast<uint8_t>(c.MaxCodecQuality);
    return r;
}

} // namespace zuv::test
