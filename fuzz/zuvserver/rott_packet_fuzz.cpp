// The Rise of the Triad packet server's handling of the players' datagrams, driven
// step by step through set-up, discovery and the lock-step command exchange without
// its threads, so that each input replays the same way.

#include "fuzz/FuzzTarget.h"
#include "tests/zuvserver/server/ROTTServerFixture.h"

#include <string>
#include <vector>

namespace {

using namespace zuv;
using namespace zuv::test;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

// Input: a byte for the number of players, then records of an operation byte and its
// operands, until the input ends.
void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const auto maxNodes = static_cast<int16_t>(1 + in.Byte() % TROTTIPXGameServer::MaxPlayers);
    auto link = std::make_unique<TFakeLink>();
    TFakeLink* fake = link.get();
    fake->members = maxNodes;
    TTestServer server(std::move(link), maxNodes);
    server.Init();

    bool discovered = false;
    bool started = false;
    for (int steps = 0; steps < 400 && !in.Empty(); ++steps)
    {
        const uint8_t op = in.Byte();
        switch (op % 8)
        {
        case 0: // a datagram from a player (or a node that is none), built like the game's
        case 1:
        {
            const int player = 1 + in.Byte() % (maxNodes + 2);
            const int32_t stamp = static_cast<int16_t>(in.UInt16());
            const std::string payload = in.Bytes(in.UInt16() % 600);
            const auto datagram = Datagram(PlayerNode(player), stamp, Bytes(payload), (op & 8) != 0);
            TIPXHeader h;
            FuzzCheck(ReadIPXHeader(datagram.data(), datagram.size(), h), "a built datagram has a header");
            server.ProcessPacket(h, datagram.data(), datagram.size());
            break;
        }
        case 2: // whatever bytes the relay took
        {
            const std::string raw = in.Bytes(in.UInt16() % 1500);
            TIPXHeader h;
            if (ReadIPXHeader(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), h))
                server.ProcessPacket(h, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
            break;
        }
        case 3:
            if (!discovered && server.DiscoveryPass())
            {
                server.FinishDiscovery();
                discovered = true;
            }
            break;
        case 4:
            if (discovered && !started && server.PreambleDone())
            {
                server.AllocateCommandTables();
                server.StartPacketServer();
                started = true;
            }
            break;
        case 5:
            if (started)
                server.ProcessQueuedPackets();
            break;
        case 6:
            server.SetTics(in.UInt16());
            break;
        default:
            if (started && server.AllCommandsReady())
                server.SendServerPacket();
            (void)fake->Take();
            break;
        }
    }
    if (started)
        server.ProcessQueuedPackets();
}
