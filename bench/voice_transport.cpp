// The voice transport's cost per packet, in-process: one thread hands the packet handler a
// VOICE packet with a 100-byte payload from one of 32 logged-in clients and the dispatcher
// echoes it back to its sender, so each packet costs one decryption and one encryption besides
// the handler's own work. The baseline is bare libtomcrypt EAX doing the same decryption and
// encryption in the same run; the ratio is handler rate / baseline rate.
//
// The second part: the send path's cost per command as several threads share it. kReaders
// logged-in clients are each sent a 400-byte command in turn and acknowledge it at once, as a busy
// channel's readers do; each thread works for a share of the readers, sending and handing the
// handler their acknowledgements. The baseline is the same work on one thread in the same run;
// the ratio is the rate on kThreads threads / the rate on one (kThreads on a machine with that many
// free cores, and no lock that every command takes).
//
//   bench_voice_transport [seconds per run, default 3]

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/OutgoingVoicePacket.h"
#include "xqjserver/common/PacketCipher.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/SCBody.h"

#include <tomcrypt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace
{

constexpr int kClients = 32;
constexpr int kPacketsPerClient = 1024;
constexpr size_t kPayload = 100;

const std::array<uint8_t, 10> kAlpha{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::array<uint8_t, 10> kBeta{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kSecret[] = "bench secret";

class CountingTransmission : public xqj::Transmission
{
public:
    void send(std::unique_ptr<xqj::OutgoingPacket> packet, xqj::SocketData*,
              const xqj::SocketAddress&) override
    {
        ++sent;
        bytes += packet->getPacketSize();
    }
    int32_t addSocket(xqj::TransmissionReceiveBase*, const std::string&, uint16_t, bool) override
    {
        return -1;
    }
    void removeReceiver(xqj::TransmissionReceiveBase*) override {}
    [[nodiscard]] uint32_t getPacketOverhead() const override { return 28; }
    uint64_t sent = 0;
    uint64_t bytes = 0;
};

class EchoDispatcher : public xqj::SCBody
{
public:
    void handleVoiceWhisper(std::unique_ptr<xqj::IncomingPacket>, xqj::PacketHandler*, uint64_t,
                            bool) override
    {
    }
    void handleVoice(std::unique_ptr<xqj::IncomingPacket> p, xqj::PacketHandler* handler, uint64_t,
                     bool) override
    {
        handler->sendPacket(std::make_unique<xqj::OutgoingVoicePacket>(
            p->getVoiceData(), p->getVoiceDataSize(), p->getClientID(), p->getVoicePacketID(),
            p->getClientID(), p->getCodec(), p->getCodecExtra(), p->getNumberVoicePackets(), false,
            p->getVoiceTrailerByte(), false));
    }
    void handleCommand(std::unique_ptr<xqj::IncomingPacket> p, xqj::PacketHandler* handler, uint64_t,
                       bool) override
    {
        xqj::Connection* c = p->getConnection();
        const std::string text = p->getCommandText();
        if (c == nullptr)
            return;
        if (text.rfind("clientinitiv", 0) == 0)
        {
            (void)c->setIVPart(kAlpha.data(), xqj::CryptoState::IVHalf::First);
            (void)c->setIVPart(kBeta.data(), xqj::CryptoState::IVHalf::Second);
            (void)c->initCrypto(kSecret, sizeof kSecret, "key");
        }
        else if (text.rfind("clientinit ", 0) == 0)
        {
            (void)handler->acceptConnection(p->getEndpoint(), next++, c, true, true);
        }
    }
    bool acceptsConnection(const xqj::EndpointKey&, int32_t, uint64_t) override { return true; }
    uint16_t next = 1;
};

std::vector<uint8_t> seal(xqj::CryptoState& keys, uint8_t type, uint16_t id, uint16_t clientID,
                          const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> d(13);
    xqj::putBE16(d.data() + 8, id);
    xqj::putBE16(d.data() + 10, clientID);
    d[12] = type;
    d.reserve(d.size() + payload.size());
    d.insert(d.end(), payload.begin(), payload.end());
    const auto kn = keys.getPacketKeyNonce(xqj::CryptoDirection::ClientToServer, id, type, 0);
    if (!kn || xqj::eaxEncryptPacket(*kn, d.data(), d.size(), 13) != 0)
        std::abort();
    return d;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

constexpr int kReaders = 256;
constexpr int kThreads = 4;

// What each thread sent: the commands it is to acknowledge for its readers.
thread_local std::vector<std::pair<uint16_t, uint16_t>> t_Sent; // client id, packet id

class RecordingTransmission : public CountingTransmission
{
public:
    void send(std::unique_ptr<xqj::OutgoingPacket> packet, xqj::SocketData*,
              const xqj::SocketAddress&) override
    {
        if (packet->getType() == xqj::COMMAND)
            t_Sent.emplace_back(packet->getClientID(), packet->getPacketID());
    }
};

// Keys of the same secret as the clients', one set a thread (a set caches what it made last).
void makeKeys(xqj::CryptoState& keys)
{
    (void)keys.setIVPart(kAlpha.data(), xqj::CryptoState::IVHalf::First);
    (void)keys.setIVPart(kBeta.data(), xqj::CryptoState::IVHalf::Second);
    (void)keys.initCrypto(kSecret, sizeof kSecret, "key");
}

xqj::EndpointKey readerAddress(int reader)
{
    return xqj::EndpointKey::fromIPv4(
        {127, 0, static_cast<uint8_t>(reader / 250), static_cast<uint8_t>(reader % 250 + 1)}, 40000);
}

// The key exchange's opening and the login from the address: whether the handler then has the
// client as `id` (the dispatcher hands ids out in turn).
bool logIn(xqj::PacketHandler& handler, xqj::CryptoState& keys, const xqj::EndpointKey& from, uint16_t id)
{
    for (const auto& [packetID, text] : {std::pair<uint16_t, std::string>{0, "clientinitiv alpha=x omega=y"},
                                         std::pair<uint16_t, std::string>{1, "clientinit client_nickname=b"}})
    {
        auto datagram = seal(keys, xqj::COMMAND, packetID, 0, std::vector<uint8_t>(text.begin(), text.end()));
        handler.receivePacket(xqj::IncomingPacket::fromBytes(datagram.data(), datagram.size(), 1, from));
    }
    return handler.getConnection(id, {}) != nullptr;
}

// Commands acknowledged a second with the work on `threads` threads, each for its share of the
// readers, on a handler of its own.
double fanOutRate(int threads, double runSeconds)
{
    xqj::CryptoState keys;
    makeKeys(keys);
    RecordingTransmission transmission;
    EchoDispatcher dispatcher;
    xqj::PacketHandler handler(&transmission, &dispatcher, 2, kReaders, false);
    for (int r = 0; r < kReaders; ++r)
        if (!logIn(handler, keys, readerAddress(r), static_cast<uint16_t>(r + 1)))
        {
            std::fprintf(stderr, "reader %d did not log in\n", r);
            std::exit(1);
        }
    const std::string text(400, 't');
    std::atomic<uint64_t> acknowledged{0};
    std::atomic<bool> going{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                xqj::CryptoState keys;
                makeKeys(keys);
                t_Sent.clear();
                std::vector<uint16_t> ackIDs(kReaders + 1, 0);
                uint64_t acks = 0;
                while (going.load(std::memory_order_relaxed))
                {
                    for (int r = t; r < kReaders; r += threads)
                        handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(
                            text, static_cast<uint16_t>(r + 1)));
                    // Each acknowledgement may let a queued command go: acknowledged too.
                    while (!t_Sent.empty())
                    {
                        const auto sent = std::move(t_Sent);
                        t_Sent.clear();
                        for (const auto& [client, id] : sent)
                        {
                            auto ack = seal(keys, xqj::ACK, ackIDs[client]++, client,
                                            {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
                            handler.receivePacket(xqj::IncomingPacket::fromBytes(ack.data(), ack.size(), 1,
                                                                                 readerAddress(client - 1)));
                            ++acks;
                        }
                    }
                }
                acknowledged += acks;
            });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
    going = false;
    for (std::thread& worker : workers)
        worker.join();
    return static_cast<double>(acknowledged.load()) / seconds(std::chrono::steady_clock::now() - start);
}

} // namespace

int main(int argc, char** argv)
{
    const double runSeconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    xqj::initCryptoLibrary();
    xqj::CryptoState keys;
    makeKeys(keys);

    CountingTransmission transmission;
    EchoDispatcher dispatcher;
    xqj::PacketHandler handler(&transmission, &dispatcher, 1, kClients, false);

    // Log the clients in, then build their voice datagrams: voice packet id, codec 0 with one
    // frame of 97 bytes (a 100-byte payload).
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<xqj::EndpointKey> senders;
    for (int c = 0; c < kClients; ++c)
        if (!logIn(handler, keys, xqj::EndpointKey::fromIPv4({127, 0, 0, static_cast<uint8_t>(c + 1)}, 40000),
                   static_cast<uint16_t>(c + 1)))
        {
            std::fprintf(stderr, "client %d did not log in\n", c);
            return 1;
        }
    for (int i = 0; i < kPacketsPerClient; ++i)
        for (int c = 0; c < kClients; ++c)
        {
            std::vector<uint8_t> payload(kPayload, static_cast<uint8_t>(i));
            xqj::putBE16(payload.data(), static_cast<uint16_t>(i));
            payload[2] = 0;
            datagrams.push_back(
                seal(keys, xqj::VOICE, static_cast<uint16_t>(i), static_cast<uint16_t>(c + 1), payload));
            senders.push_back(xqj::EndpointKey::fromIPv4({127, 0, 0, static_cast<uint8_t>(c + 1)}, 40000));
        }

    // The handler: receive, decrypt, dispatch, echo, encrypt, send.
    const uint64_t sentBefore = transmission.sent;
    uint64_t handled = 0;
    auto start = std::chrono::steady_clock::now();
    while (seconds(std::chrono::steady_clock::now() - start) < runSeconds)
    {
        for (size_t i = 0; i < datagrams.size(); ++i)
            handler.receivePacket(
                xqj::IncomingPacket::fromBytes(datagrams[i].data(), datagrams[i].size(), 1, senders[i]));
        handled += datagrams.size();
    }
    const double handlerRate =
        static_cast<double>(handled) / seconds(std::chrono::steady_clock::now() - start);
    if (transmission.sent - sentBefore != handled)
    {
        std::fprintf(stderr, "echoed %llu of %llu\n",
                     static_cast<unsigned long long>(transmission.sent - sentBefore),
                     static_cast<unsigned long long>(handled));
        return 1;
    }

    // The baseline: the same decryption and an encryption of the echo's size with bare EAX.
    const int cipher = find_cipher("rijndael");
    const auto kn = keys.getPacketKeyNonce(xqj::CryptoDirection::ClientToServer, 5, xqj::VOICE, 0);
    std::vector<uint8_t> plain(kPayload + 2), tag(16);
    uint64_t baseline = 0;
    start = std::chrono::steady_clock::now();
    while (seconds(std::chrono::steady_clock::now() - start) < runSeconds)
    {
        for (const auto& d : datagrams)
        {
            int ok = 0;
            std::vector<uint8_t> copy = d;
            if (eax_decrypt_verify_memory(cipher, kn->key.data(), 16, kn->nonce.data(), 16, copy.data() + 8,
                                          5, copy.data() + 13, kPayload, plain.data(), copy.data(), 8,
                                          &ok) != CRYPT_OK)
                std::abort();
            unsigned long tagLength = 16;
            std::vector<uint8_t> out(11 + kPayload + 2);
            if (eax_encrypt_authenticate_memory(cipher, kn->key.data(), 16, kn->nonce.data(), 16,
                                                out.data() + 8, 3, plain.data(), kPayload + 2,
                                                out.data() + 11, tag.data(), &tagLength) != CRYPT_OK)
                std::abort();
        }
        baseline += datagrams.size();
    }
    const double baselineRate =
        static_cast<double>(baseline) / seconds(std::chrono::steady_clock::now() - start);

    std::printf("voice echo through the packet handler: %.0f packets/s\n", handlerRate);
    std::printf("bare libtomcrypt EAX decrypt + encrypt: %.0f packets/s\n", baselineRate);
    std::printf("ratio: %.2f (goal 0.70)\n", handlerRate / baselineRate);

    const double alone = fanOutRate(1, runSeconds);
    const double shared = fanOutRate(kThreads, runSeconds);
    std::printf("commands sent and acknowledged, one thread: %.0f/s\n", alone);
    std::printf("commands sent and acknowledged, %d threads: %.0f/s\n", kThreads, shared);
    std::printf("ratio: %.2f (%d with nothing shared)\n", shared / alone, kThreads);
    return 0;
}
