// A sequence of datagrams from a few senders into one packet handler, with timer passes
// between them. Each step is raw bytes, or a datagram the harness protects with the keys a
// client of this handler holds (the dispatcher completes every key exchange with fixed values),
// so the fuzzer reaches ordering, reassembly, acknowledgements and voice as well as the checks.
//
// Step: op byte (low 2 bits: 0 raw, 1 protected, 2 protected unencrypted, 3 timer), sender byte
// (address and port from a small set), then for 0: length byte and bytes; for 1 and 2: type/flags
// byte, packet id (2 bytes, low byte first, as every two-byte field of an input; the datagram
// carries it in network order), client id byte, length byte and payload; for 3: milliseconds / 16.
// Op 3 with bit 2 set is instead a burst of the server's own: (count byte + 1) * 128 commands of
// (size byte * 8 + 2) bytes to the client id in the sender byte, as a client asking without pause
// and never acknowledging would cause; with bit 3 too, one command of size byte * 1024 bytes.
// Op 3 with bit 4 set (bit 2 clear) is a broadcast: (count byte + 1) * 16 commands of
// (size byte * 8 + 2) bytes to every client, as a sender flooding its channel's readers would
// cause; readers that acknowledge little or nothing fall behind. The process's bound on queued
// commands is lowered to 3 MiB, so that the readers furthest behind are shed.
// Every command of a client is answered, and a lost client's leave is told to every client, the
// leaving one too, as the server does.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketCipher.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/SCBody.h"
#include "xqjserver/common/SendQueuePolicy.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace
{

const std::array<uint8_t, 10> kAlpha{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::array<uint8_t, 10> kBeta{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kSecret[] = "fuzz secret";

std::atomic<uint64_t> g_Now{1'000'000};

class NullTransmission : public xqj::Transmission
{
public:
    void send(std::unique_ptr<xqj::OutgoingPacket> packet, xqj::SocketData*,
              const xqj::SocketAddress&) override
    {
        FuzzCheck(packet->getPacketSize() <= xqj::PACKET_MTU || packet->getType() == xqj::VOICE_WHISPER,
                  "no datagram beyond the limit");
    }
    int32_t addSocket(xqj::TransmissionReceiveBase*, const std::string&, uint16_t, bool) override
    {
        return -1;
    }
    void removeReceiver(xqj::TransmissionReceiveBase*) override {}
    [[nodiscard]] uint32_t getPacketOverhead() const override { return 28; }
};

class Dispatcher : public xqj::SCBody
{
public:
    void handleVoiceWhisper(std::unique_ptr<xqj::IncomingPacket> p, xqj::PacketHandler*, uint64_t,
                            bool) override
    {
        FuzzCheck(p->isCheckedVoice() && p->hasWhisperHeader(), "only checked whispers reach the dispatcher");
    }
    void handleVoice(std::unique_ptr<xqj::IncomingPacket> p, xqj::PacketHandler*, uint64_t, bool) override
    {
        FuzzCheck(p->isCheckedVoice(), "only checked voice reaches the dispatcher");
    }
    void handleCommand(std::unique_ptr<xqj::IncomingPacket> p, xqj::PacketHandler* handler, uint64_t,
                       bool) override
    {
        const std::string text = p->getCommandText();
        FuzzCheck(p->isInternalCommand() || !p->isDummyCommand() || p->isTooLong(),
                  "no client's dummy_ command is dispatched");
        if (p->isInternalCommand() && text.rfind("dummy_connectionlost", 0) == 0)
        {
            FuzzCheck(!m_InLeave, "a leave never runs inside another");
            m_InLeave = true;
            for (uint16_t id = 1; id < m_Next; ++id)
                handler->sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(
                    "notifyclientleftview clid=" + std::to_string(p->getClientID()), id));
            handler->removeConnection(p->getClientID());
            m_InLeave = false;
            return;
        }
        if (p->getClientID() != 0 && !p->isInternalCommand())
        {
            handler->sendPacket(
                std::make_unique<xqj::OutgoingResendingPacket>("error id=256", p->getClientID()));
            return;
        }
        xqj::Connection* c = p->getConnection();
        if (p->getClientID() != 0 || c == nullptr)
            return;
        if (text.rfind("clientinitiv", 0) == 0 && !c->isCryptoInitComplete())
        {
            (void)c->setIVPart(kAlpha.data(), xqj::CryptoState::IVHalf::First);
            (void)c->setIVPart(kBeta.data(), xqj::CryptoState::IVHalf::Second);
            (void)c->initCrypto(kSecret, sizeof kSecret, "key");
            handler->sendPacket(
                std::make_unique<xqj::OutgoingResendingPacket>("initivexpand", p->getEndpoint()));
        }
        else if (text.rfind("clientinit ", 0) == 0)
        {
            if (handler->acceptConnection(p->getEndpoint(), m_Next, c, true, true) == 0)
            {
                handler->sendPacket(
                    std::make_unique<xqj::OutgoingResendingPacket>(std::string(700, 'i'), m_Next));
                ++m_Next;
            }
        }
    }
    bool acceptsConnection(const xqj::EndpointKey&, int32_t, uint64_t) override { return true; }
    [[nodiscard]] uint16_t clientsMade() const { return m_Next - 1; }

private:
    uint16_t m_Next = 1;
    bool m_InLeave = false;
};

xqj::EndpointKey sender(uint8_t b)
{
    return xqj::EndpointKey::fromIPv4({127, 0, 0, static_cast<uint8_t>(1 + (b & 3))},
                                      static_cast<uint16_t>(40000 + ((b >> 2) & 3)));
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    g_Now = 1'000'000;
    xqj::setTimeMsSource([] { return g_Now.load(); });
    constexpr uint64_t kProcessLimit = 3 * 1024 * 1024;
    xqj::SendQueuePolicy::setProcessLimitForTest(kProcessLimit);
    xqj::CryptoState keys;
    (void)keys.setIVPart(kAlpha.data(), xqj::CryptoState::IVHalf::First);
    (void)keys.setIVPart(kBeta.data(), xqj::CryptoState::IVHalf::Second);
    (void)keys.initCrypto(kSecret, sizeof kSecret, "key");
    {
        NullTransmission transmission;
        Dispatcher dispatcher;
        xqj::PacketHandler handler(&transmission, &dispatcher, 1, 4, false);
        FuzzInput in(data, size);
        while (!in.Empty())
        {
            const uint8_t opByte = in.Byte();
            const uint8_t op = opByte & 3;
            const uint8_t senderByte = in.Byte();
            const xqj::EndpointKey from = sender(senderByte);
            std::vector<uint8_t> d;
            if (op == 3 && (opByte & 4) != 0)
            {
                const uint16_t to = senderByte & 7;
                const size_t count = (opByte & 8) != 0 ? 1 : (in.Byte() + 1U) * 128U;
                const size_t length = (opByte & 8) != 0 ? in.Byte() * 1024U + 2U : in.Byte() * 8U + 2U;
                for (size_t i = 0; i < count; ++i)
                    handler.sendPacket(
                        std::make_unique<xqj::OutgoingResendingPacket>(std::string(length, 'b'), to));
                continue;
            }
            if (op == 3 && (opByte & 16) != 0)
            {
                const size_t count = (in.Byte() + 1U) * 16U;
                const size_t length = in.Byte() * 8U + 2U;
                for (size_t i = 0; i < count; ++i)
                    for (uint16_t to = 1; to <= dispatcher.clientsMade(); ++to)
                        handler.sendPacket(
                            std::make_unique<xqj::OutgoingResendingPacket>(std::string(length, 'c'), to));
                // Clients that take what they are sent are given up only over twice the bound.
                FuzzCheck(xqj::SendQueuePolicy::processQueued() <= 2 * kProcessLimit + 64 * 1024,
                          "the queued commands stay within twice the process's bound");
                continue;
            }
            if (op == 3)
            {
                g_Now += 16U * in.Byte();
                handler.onTimerEvent(0);
                continue;
            }
            if (op == 0)
            {
                const size_t n = in.Byte();
                for (size_t i = 0; i < n && !in.Empty(); ++i)
                    d.push_back(in.Byte());
            }
            else
            {
                const uint8_t typeAndFlags = in.Byte();
                const uint16_t id = in.UInt16();
                const uint16_t clientID = in.Byte() & 7;
                const size_t n = in.Byte();
                d.assign(13, 0);
                xqj::putBE16(d.data() + 8, id);
                xqj::putBE16(d.data() + 10, clientID);
                d[12] = static_cast<uint8_t>(op == 2 ? (typeAndFlags | 0x80) : (typeAndFlags & 0x7F));
                for (size_t i = 0; i < n && !in.Empty(); ++i)
                    d.push_back(in.Byte());
                const uint8_t type = d[12] & 0x0F;
                if (op == 2)
                {
                    const auto mac = keys.getFakeMAC();
                    std::copy(mac.begin(), mac.end(), d.begin());
                }
                else if (type >= xqj::PACKET_TYPE_COUNT)
                {
                    // No key for a type that does not exist: it goes as it is, to be refused.
                }
                else if (const auto kn =
                             keys.getPacketKeyNonce(xqj::CryptoDirection::ClientToServer, id, type, 0))
                {
                    FuzzCheck(xqj::eaxEncryptPacket(*kn, d.data(), d.size(), 13) == 0, "the cipher works");
                }
            }
            handler.receivePacket(xqj::IncomingPacket::fromBytes(d.data(), d.size(), 1, from));
        }
        FuzzCheck(handler.getPendingCount() <= xqj::PacketHandler::MAX_PENDING,
                  "pending connections are bounded");
    }
    FuzzCheck(xqj::SendQueuePolicy::processQueued() == 0,
              "the count of queued commands goes back to nothing");
    xqj::SendQueuePolicy::setProcessLimitForTest(0);
    xqj::setTimeMsSource(nullptr);
}
