// The relay's handling of one received datagram, called straight with the bytes and a
// sender: synchronisation datagrams and IPX traffic from two synchronised members of
// "room1", from a stranger, and from a member's port on another address.

#include "fuzz/FuzzTarget.h"
#include "tests/support/RelayServerFixture.h"

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

using namespace zuv;
using namespace zuv::test;

// The test host keeps every line; millions of inputs need a host that keeps none.
class TQuietHost : public TTestServerHost
{
public:
    void Log(const std::string&, int) override {}
};

struct TRelay
{
    TQuietHost host;
    TRelayServerFixture fixture;
    std::unique_ptr<TPlayerSimulator> a, b;
};

TRelay& Relay()
{
    // Never destroyed: the server's threads serve until the process ends. Its relay
    // thread sees no traffic here, so the fuzz thread is the only one handling datagrams.
    static TRelay* relay = [] {
        auto* r = new TRelay;
        r->fixture.server = std::make_unique<TIPXRelayServer>(r->host, r->fixture.settings, nullptr);
        FuzzCheck(r->fixture.Start(), "the game server starts");
        r->a = r->fixture.JoinedPlayer("room1", 1, "Alice");
        r->b = r->fixture.JoinedPlayer("room1", 2, "Bob");
        FuzzCheck(r->a && r->b, "both members join");
        return r;
    }();
    return *relay;
}

sockaddr_in Endpoint(const char* address, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

} // namespace

// Input: flags, a short list of (offset, value) changes, then the IPX payload.
void FuzzOne(const uint8_t* data, size_t size)
{
    TRelay& relay = Relay();
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    TPlayerSimulator& from = (flags & 1) ? *relay.b : *relay.a;
    const sockaddr_in senders[] = {Endpoint("127.0.0.1", from.UdpPort()), Endpoint("127.0.0.1", 9),
                                   Endpoint("127.0.0.2", from.UdpPort())};
    const sockaddr_in& sender = senders[((flags >> 1) & 3) % 3];
    const std::string changes = in.ShortText();

    std::vector<uint8_t> datagram;
    if (flags & 0x20)
    {
        const std::string raw = in.Rest();
        datagram.assign(raw.begin(), raw.end());
    }
    else
    {
        const std::string payload = in.Rest();
        const TIPXNode dest = (flags & 8) ? ((flags & 1) ? relay.a->Node() : relay.b->Node())
                                          : TIPXNode{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        datagram = (flags & 4) ? from.SyncDatagram() : from.IPXDatagram(dest, {payload.begin(), payload.end()});
    }
    if (!datagram.empty())
        for (size_t i = 0; i + 1 < changes.size(); i += 2)
            datagram[static_cast<uint8_t>(changes[i]) % datagram.size()] = static_cast<uint8_t>(changes[i + 1]);
    if ((flags & 0x10) && datagram.size() >= 4 && datagram.size() <= 0xFFFF)
    {
        // The length field kept right, so the checks behind it are reached.
        datagram[2] = static_cast<uint8_t>(datagram.size() >> 8);
        datagram[3] = static_cast<uint8_t>(datagram.size());
    }

    relay.fixture.server->HandleDatagram(datagram.data(), datagram.size(), sender);

    for (TPlayerSimulator* member : {relay.a.get(), relay.b.get()})
        while (member->ReceiveDatagram(0))
        {
        }
}
