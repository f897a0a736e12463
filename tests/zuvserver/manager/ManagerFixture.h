#pragma once

// Fixtures of the managers' tests: the real host in a temporary folder on free
// loopback ports, and scripted stand-ins for the admin and ping servers that record
// what the manager sends and answer with bytes the test made.

#include "tests/zuvserver/server/HostFixture.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/server/GameServerFactory.h"
#include "zuvserver/server/ZUVServers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zuv::test
{

// CRC-32 as the protocols frame it (reflected 0xEDB88320, initial 0, no final
// inversion), written out here so replies are not made by the code under test.
inline uint32_t FrameCrc(const std::string& bytes)
{
    uint32_t crc = 0;
    for (unsigned char c : bytes)
    {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

inline std::string LE16(unsigned v)
{
    return {char(v & 0xFF), char((v >> 8) & 0xFF)};
}

// A reply of the admin protocol: header with the code, the server id, the fields, the
// trailer. sizeDelta falsifies the length field; badCrc the trailer.
inline std::string AdminReplyBytes(unsigned code, const std::string& serverId, const std::string& fields = "",
                                   int sizeDelta = 0, bool badCrc = false)
{
    std::string body = serverId + std::string(1, '\0') + fields;
    const unsigned size = static_cast<unsigned>(12 + body.size() + 4);
    std::string p = LE16(code) + LE16(size + sizeDelta) + std::string(8, '\0') + body;
    uint32_t crc = FrameCrc(p) ^ (badCrc ? 1u : 0u);
    for (int i = 0; i < 4; ++i)
        p += char((crc >> (8 * i)) & 0xFF);
    return p;
}

// A listener on a free loopback port that takes each connection's request and answers
// it as Reply says: bytes to send, empty text to close at once, or nullopt to keep the
// connection open and silent.
class TScriptedAdminListener
{
public:
    std::function<std::optional<std::string>(const std::string& request)> Reply;

    TScriptedAdminListener()
    {
        FServer.SetLocalHost("127.0.0.1");
        FServer.SetLocalPort("0");
        FServer.SetActive(true);
        Port = ntohs(FServer.LocalAddr().sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TScriptedAdminListener()
    {
        FStop = true;
        FThread.join();
    }

    [[nodiscard]] std::vector<std::string> Requests() const
    {
        std::lock_guard lock(FLock);
        return FRequests;
    }

    uint16_t Port = 0;

private:
    void Run()
    {
        std::vector<std::unique_ptr<TCustomIpClient>> held;
        while (!FStop)
        {
            bool ready = false;
            if (!FServer.Select(&ready, nullptr, nullptr, 20) || !ready)
                continue;
            std::unique_ptr<TCustomIpClient> c;
            if (!FServer.Accept(c))
                continue;
            const std::string request = ReadRequest(*c);
            {
                std::lock_guard lock(FLock);
                FRequests.push_back(request);
            }
            const auto answer = Reply ? Reply(request) : std::optional<std::string>{};
            if (answer && answer->empty())
                continue; // closed here
            if (answer)
                c->SendBuf(answer->data(), static_cast<int>(answer->size()));
            held.push_back(std::move(c)); // closed when the listener ends
        }
    }

    // The bytes of one request, as many as its length field says (bounded waits).
    static std::string ReadRequest(TCustomIpClient& c)
    {
        std::string bytes;
        for (int round = 0; round < 100; ++round)
        {
            if (bytes.size() >= 4 && bytes.size() >= static_cast<size_t>(GetLE16(
                                                         reinterpret_cast<const uint8_t*>(bytes.data()) + 2)))
                break;
            bool ready = false;
            if (!c.Select(&ready, nullptr, nullptr, 50) || !ready)
                continue;
            char buf[2048];
            const int n = c.ReceiveBuf(buf, sizeof buf);
            if (n <= 0)
                break;
            bytes.append(buf, static_cast<size_t>(n));
        }
        return bytes;
    }

    TTcpServer FServer;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock; // guards FRequests
    std::vector<std::string> FRequests;
    std::thread FThread;
};

// A UDP socket on a free loopback port that answers every datagram with one byte.
class TPingResponder
{
public:
    TPingResponder()
    {
        FSocket.SetLocalHost("127.0.0.1");
        FSocket.SetLocalPort("0");
        FSocket.SetActive(true);
        Port = ntohs(FSocket.LocalAddr().sin_port);
        FThread = std::thread(
            [this]
            {
                while (!FStop)
                {
                    bool ready = false;
                    if (!FSocket.Select(&ready, nullptr, nullptr, 20) || !ready)
                        continue;
                    char buf[2048];
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const int n = FSocket.ReceiveFrom(buf, sizeof buf, from, len);
                    if (n > 0)
                    {
                        ++Pings;
                        FSocket.SendTo(buf, 1, from);
                    }
                }
            });
    }
    ~TPingResponder()
    {
        FStop = true;
        FThread.join();
    }

    uint16_t Port = 0;
    std::atomic<int> Pings{0};

private:
    TUdpSocket FSocket;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A configuration folder whose [ZUVServer] names the given admin and ping ports.
struct TManagerConfig
{
    TTempDir Dir;
    uint16_t AdminPort = ReservedPort();
    uint16_t PingPort = ReservedPort();

    [[nodiscard]] std::string ConfFile() const { return Dir.File("zuvserver.conf"); }
    [[nodiscard]] std::string Text() const { return ReadFileBytes(ConfFile()).value_or(""); }

    void Write(const std::string& servers, int numServers, const std::string& extra = "")
    {
        std::ofstream(ConfFile(), std::ios::binary)
            << "[ZUVServer]\nPingPort=" << PingPort << "\nAdminPort=" << AdminPort
            << "\nLocalAddress=127.0.0.1\nLocalPassword=local-secret\nNumServers=" << numServers << "\n"
            << extra << "\n[AudioChat]\nEnabled=0\n\n"
            << servers;
    }
};

// A game server section on reserved ports; id empty: not registered.
struct TSectionPorts
{
    uint16_t TCPPort = ReservedPort();
    uint16_t RelayPort = ReservedPort();
};

inline std::string GameServerSection(int n, const std::string& id, const std::string& name,
                                     const TSectionPorts& ports, int maxConnections = 8)
{
    std::string s = "[Server" + std::to_string(n) + "]\n";
    if (!id.empty())
        s += "ID=" + id + "\n";
    return s + "Name=" + name + "\nTCPPort=" + std::to_string(ports.TCPPort) +
           "\nRelayPort=" + std::to_string(ports.RelayPort) +
           "\nRelayType=ipx\nMaxConnections=" + std::to_string(maxConnections) + "\nAudioChat=0\n\n";
}

// The real host with the program's game servers, on the configuration's folder; its
// "log" option is logFolder, or "log" in that folder.
inline std::unique_ptr<TZUVServers> LoadRealHost(const TManagerConfig& conf,
                                                 const std::string& logFolder = "")
{
    auto host = std::make_unique<TZUVServers>(
        THostOptions{conf.Dir.Path(), logFolder.empty() ? conf.Dir.Path() + "/log" : logFolder},
        MakeGameServerFactory());
    host->Load(false);
    return host;
}

} // namespace zuv::test
