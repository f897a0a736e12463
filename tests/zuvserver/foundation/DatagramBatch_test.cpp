#include "zuvserver/foundation/DatagramBatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuv
{
namespace
{

std::unique_ptr<TUdpSocket> BoundSocket()
{
    auto s = std::make_unique<TUdpSocket>();
    s->SetLocalHost("127.0.0.1");
    s->SetLocalPort("0");
    s->Open();
    return s;
}

// Every datagram that reaches the socket within a short wait, as text.
std::vector<std::string> Drain(TUdpSocket& s)
{
    std::vector<std::string> got;
    char buf[2048];
    bool readable = false;
    while (s.Select(&readable, nullptr, nullptr, 200) && readable)
    {
        const int n = s.ReceiveBuf(buf, sizeof buf);
        if (n < 0)
            break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(DatagramBatch, ReceivesWhatIsQueuedWithSendersAndShowsTruncation)
{
    auto in = BoundSocket();
    auto a = BoundSocket();
    auto b = BoundSocket();
    const sockaddr_in to = in->LocalAddr();
    TDatagramReceiveBatch batch(2, 8);
    EXPECT_EQ(batch.Receive(*in), 0u); // nothing queued: no wait

    const std::string texts[] = {"one", "12345678", "123456789", "four"};
    a->SendTo(texts[0].data(), 3, to);
    b->SendTo(texts[1].data(), 8, to);
    a->SendTo(texts[2].data(), 9, to);
    b->SendTo(texts[3].data(), 4, to);
    bool readable = false;
    ASSERT_TRUE(in->Select(&readable, nullptr, nullptr, 2000) && readable);

    // Two slots: the first call takes two, the next the other two.
    ASSERT_EQ(batch.Receive(*in), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.Data(0)), batch.Size(0)), "one");
    EXPECT_EQ(batch.From(0).sin_port, a->LocalAddr().sin_port);
    EXPECT_FALSE(batch.Truncated(1)); // exactly the slot's size
    EXPECT_EQ(batch.From(1).sin_port, b->LocalAddr().sin_port);
    ASSERT_EQ(batch.Receive(*in), 2u);
    EXPECT_TRUE(batch.Truncated(0)); // one byte more than the slot
    EXPECT_FALSE(batch.Truncated(1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.Data(1)), batch.Size(1)), "four");
    EXPECT_EQ(batch.Receive(*in), 0u);

    in->Close();
    EXPECT_EQ(batch.Receive(*in), 0u);
}

// One datagram for several destinations, in the order added; a destination the system
// refuses (a broadcast address on a socket not allowed to broadcast) is skipped and the
// rest still go.
TEST(DatagramBatch, SendsInOrderAndSkipsARefusedDestination)
{
    auto out = BoundSocket();
    auto x = BoundSocket();
    auto y = BoundSocket();
    sockaddr_in refused = out->GetSocketAddr("255.255.255.255", "9");

    TDatagramSendList list;
    list.Add(Bytes("first"), 5, x->LocalAddr());
    list.AddForLast(y->LocalAddr());
    list.Add(Bytes("lost"), 4, refused);
    list.Add(Bytes("second"), 6, x->LocalAddr());
    TDatagramSendList more;
    more.Add(Bytes("third"), 5, y->LocalAddr());
    list.Append(more);
    EXPECT_EQ(list.Count(), 5u);

    EXPECT_EQ(list.Send(*out), 4u);
    EXPECT_EQ(Drain(*x), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(Drain(*y), (std::vector<std::string>{"first", "third"}));

    // Swapped and cleared lists keep nothing of what they held.
    TDatagramSendList other;
    other.Swap(list);
    EXPECT_TRUE(list.Empty());
    other.Clear();
    EXPECT_EQ(other.Send(*out), 0u);
    list.AddForLast(x->LocalAddr()); // nothing to repeat
    EXPECT_TRUE(list.Empty());
}

TEST(DatagramBatch, BufferSizesAreSetUpToTheSystemsCap)
{
    auto s = BoundSocket();
    int receive = 0, send = 0;
    ASSERT_TRUE(SetSocketBufferSizes(*s, 256 * 1024, 128 * 1024, &receive, &send));
    // The system doubles a request for its bookkeeping, and may cap it.
    EXPECT_GE(receive, 256 * 1024);
    EXPECT_GE(send, 128 * 1024);
    TUdpSocket closed;
    EXPECT_FALSE(SetSocketBufferSizes(closed, 1024, 1024));
}

} // namespace
} // namespace zuv
