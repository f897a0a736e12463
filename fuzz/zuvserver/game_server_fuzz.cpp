// A game server as players reach it over loopback: the framed client protocol on TCP
// (client type, encrypted credentials, pings), the synchronisation datagram and the
// IPX datagrams the relay forwards. One resident player stays in "room1", so traffic
// of the fuzzed player is routed to a real member.

#include "fuzz/FuzzTarget.h"
#include "tests/support/RelayServerFixture.h"
#include "zuvserver/server/CredentialsCipher.h"
#include "zuvserver/server/ProtocolIds.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zuv;
using namespace zuv::test;

struct TGame
{
    TRelayServerFixture fixture{true};
    std::unique_ptr<TPlayerSimulator> resident;
};

TGame& Game()
{
    // Never destroyed: the server's threads serve until the process ends.
    static TGame* game = [] {
        auto* g = new TGame;
        g->fixture.settings.MaxConnections = 64;
        FuzzCheck(g->fixture.Start(), "the game server starts");
        g->resident = g->fixture.JoinedPlayer("room1", 1, "Resident");
        FuzzCheck(g->resident != nullptr, "the resident player joins");
        return g;
    }();
    return *game;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Whatever the server answered so far, without waiting for more.
void Drain(TPlayerSimulator& player)
{
    while (player.ReadMessage(0))
    {
    }
    while (player.ReceiveDatagram(0))
    {
    }
}

// Message 103: network id, credentials, then the options' bytes as the input has them.
std::string CredentialsPayload(const std::string& networkId, const std::string& credentials, FuzzInput& in)
{
    return networkId + '\0' + credentials + '\0' + in.Bytes(15);
}

// One operation of the input on the player.
void Step(TGame& game, TPlayerSimulator& player, const TPlayerOptions& options, uint8_t op, FuzzInput& in)
{
    switch (op % 10)
    {
    case 0:
        (void)player.SendClientType(in.Byte());
        break;
    case 1:
        player.options.networkId = in.ShortText();
        player.options.name = in.ShortText();
        player.options.country = in.ShortText();
        player.options.codec = static_cast<int8_t>(in.Byte());
        player.options.codecQuality = static_cast<int8_t>(in.Byte());
        player.options.maxNodes = static_cast<int16_t>(in.UInt16());
        (void)player.Login();
        break;
    case 2:
    {
        static const int16_t ids[] = {MsgClientType, MsgCredentials, MsgPing, 0};
        int16_t id = ids[(op >> 4) & 3];
        if (id == 0)
            id = static_cast<int16_t>(in.UInt16());
        (void)player.SendFramed(id, (op & 0x40) ? player.ClientId() : static_cast<int64_t>(in.UInt16()),
                                Bytes(in.Bytes(in.UInt16() % 1100)));
        break;
    }
    case 3:
    {
        // Credentials of any JSON text, encrypted the way game clients do.
        const std::string networkId = (op & 0x10) ? std::string("room1") : in.ShortText();
        const std::string json = in.Bytes(in.UInt16() % 600);
        std::string credentials;
        try
        {
            credentials = EncryptCredentials(json, networkId, options.keys);
        }
        catch (const std::exception&)
        {
            break;
        }
        (void)player.SendFramed(MsgCredentials, player.ClientId(),
                                Bytes(CredentialsPayload(networkId, credentials, in)));
        break;
    }
    case 4:
        (void)player.SendRawTcp(Bytes(in.Bytes(in.UInt16() % 1100)));
        break;
    case 5:
        (void)player.Synchronize(200);
        break;
    case 6:
    {
        // The synchronisation datagram with bytes changed.
        std::vector<uint8_t> sync = player.SyncDatagram();
        const std::string changes = in.ShortText();
        for (size_t i = 0; i + 1 < changes.size(); i += 2)
            sync[static_cast<uint8_t>(changes[i]) % sync.size()] = static_cast<uint8_t>(changes[i + 1]);
        (void)player.SendRawUdp(sync);
        break;
    }
    case 7:
    {
        const std::vector<uint8_t> payload = Bytes(in.Bytes(in.UInt16() % 1500));
        if (op & 0x10)
            (void)player.Broadcast(payload);
        else if (op & 0x20)
            (void)player.SendIPX(game.resident->Node(), payload);
        else
            (void)player.SendRawUdp(payload);
        break;
    }
    case 8:
        (void)player.Ping();
        break;
    default:
    {
        // The credentials decoder on its own.
        const std::string base64 = in.Bytes(in.UInt16() % 1100);
        try
        {
            (void)DecryptCredentials(base64, "room1", options.keys);
        }
        catch (const std::exception&)
        {
            // Not credentials: the login is refused.
        }
        break;
    }
    }
}

} // namespace


void FuzzOne(const uint8_t* data, size_t size)
{
    TGame& game = Game();
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    TPlayerOptions options = game.fixture.PlayerOptions((flags & 1) ? "room1" : "room2", 2 + (flags >> 4), "Fuzz");
    static const uint32_t kinds[] = {0, 1, 129, 149};
    options.clientKind = kinds[(flags >> 1) & 3];
    options.audioChat = (flags & 8) != 0;
    options.nativeNode = {10, 0, 0, 7, 0x12, 0x34};
    TPlayerSimulator player(options);
    FuzzCheck(player.Connect(), "the game server accepts");

    for (int step = 0; step < 16 && !in.Empty(); ++step)
    {
        const uint8_t op = in.Byte();
        try
        {
            Step(game, player, options, op, in);
        }
        catch (const EPZQBufferError&)
        {
            // The simulator's own buffer cannot hold what the input asks it to send.
        }
        Drain(player);
    }
    player.Close();
    // What reached the resident is read and dropped, so it never piles up.
    while (game.resident->ReceiveDatagram(0))
    {
    }
}
