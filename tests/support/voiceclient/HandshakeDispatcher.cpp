/*
 * Plays the server's side of a login for transport tests and keeps a record of what arrives.
 * handleCommand stores a command's text first, then passes the two login commands to clientInitIv,
 * which sets up the keys, and clientInit, which hands out a client id. The handlers write the
 * records under m_Lock and signal m_Changed, on which waitForCount sleeps. The lock is let go
 * before anything is sent, and the two switches are atomics read without it.
 */
#include "HandshakeDispatcher.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/KeyManager.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/OutgoingVoicePacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/RandomNumber.h"
#include "xqjserver/common/StringHelpers.h"

#include <algorithm>

namespace xqjtest
{

HandshakeDispatcher::HandshakeDispatcher() : m_Random(std::make_unique<xqj::RandomGenerator>())
{
    // The order matters: the crypto library and the generator must be ready before KeyManager is
    // built from that generator.
    xqj::initCryptoLibrary();
    xqj::initRandom(*m_Random, nullptr, 0);
    m_Key = std::make_unique<xqj::KeyManager>(*m_Random);
}

HandshakeDispatcher::~HandshakeDispatcher()
{
    // The key manager was built on the generator, so it goes before the generator is shut down.
    m_Key.reset();
    xqj::shutdownRandom(*m_Random);
}

std::string HandshakeDispatcher::publicKey() const
{
    return m_Key->getPublicKey();
}

bool HandshakeDispatcher::acceptsConnection(const xqj::EndpointKey&, int32_t, uint64_t)
{
    return m_Accepting;
}

// Whispers go into the same counter as plain voice and are not echoed, even with the echo switched
// on; the packet ends with this call.
void HandshakeDispatcher::handleVoiceWhisper(std::unique_ptr<xqj::IncomingPacket>, xqj::PacketHandler*,
                                             uint64_t, bool)
{
    std::lock_guard lock(m_Lock);
    ++m_Voices;
    m_Changed.notify_all();
}

void HandshakeDispatcher::handleVoice(std::unique_ptr<xqj::IncomingPacket> packet,
                                      xqj::PacketHandler* handler, uint64_t, bool)
{
    {
        std::lock_guard lock(m_Lock);
        ++m_Voices;
        m_Changed.notify_all();
    }
    if (!m_EchoVoice)
        return;
    // The packet is still owned here, so its voice data stays valid while the echo is built from
    // it. Codec, frame count, trailer and the unencrypted flag are carried over, so the sender
    // gets back what it sent.
    handler->sendPacket(std::make_unique<xqj::OutgoingVoicePacket>(
        packet->getVoiceData(), packet->getVoiceDataSize(), packet->getClientID(), packet->getVoicePacketID(),
        packet->getClientID(), packet->getCodec(), packet->getCodecExtra(), packet->getNumberVoicePackets(),
        packet->isUnencrypted(), packet->getVoiceTrailerByte(), false));
}

void HandshakeDispatcher::handleCommand(std::unique_ptr<xqj::IncomingPacket> packet,
                                        xqj::PacketHandler* handler, uint64_t, bool)
{
    const std::string text = packet->getCommandText();
    {
        std::lock_guard lock(m_Lock);
        // Recorded before the login steps run, so count() and waitForCount() see "clientinitiv"
        // and "clientinit" as well, even those that are then turned down.
        m_Commands.push_back({text, packet->getClientID()});
        m_Changed.notify_all();
    }
    // Only a sender without client id logs in, as the real dispatcher rules.
    if (packet->getClientID() != 0 || packet->getConnection() == nullptr)
        return;
    // The blank belongs to both prefixes: it keeps "clientinitiv ..." from matching "clientinit ",
    // since an "i" stands where the blank would be.
    if (text.rfind("clientinitiv ", 0) == 0)
        clientInitIv(text, *packet, *handler);
    else if (text.rfind("clientinit ", 0) == 0)
        clientInit(text, *packet, *handler);
}

void HandshakeDispatcher::clientInitIv(const std::string& text, xqj::IncomingPacket& packet,
                                       xqj::PacketHandler& handler)
{
    bool ok = false;
    xqj::ParamParser params(text, ok);
    const std::string alpha = params.getValue("alpha");
    const std::string omega = params.getValue("omega");
    uint8_t alphaBytes[10];
    bool failed = false;
    // alpha must decode to exactly 10 bytes, one half of the IV. A malformed opening gets no
    // answer, so the client sees silence rather than an error.
    if (!ok || alpha.size() > 26 || xqj::base64Decode(alpha, alphaBytes, sizeof alphaBytes, failed) != 10 ||
        failed)
        return;
    xqj::Connection* connection = packet.getConnection();
    // Goes on only while the packet's connection is still the one registered for this endpoint
    // under client id 0; an opening on a replaced connection is dropped.
    if (handler.getConnection(0, packet.getEndpoint()).get() != connection)
        return;
    if (connection->setIVPart(alphaBytes, xqj::CryptoState::IVHalf::First) != 0)
        return;
    uint8_t beta[10];
    xqj::getRandomBytes(*m_Random, beta, sizeof beta);
    if (connection->setIVPart(beta, xqj::CryptoState::IVHalf::Second) != 0)
        return;
    uint8_t secret[64];
    unsigned long length = sizeof secret;
    // length goes in as the size of the buffer and is handed on to initCrypto with the secret.
    if (m_Key->computeSharedSecret(omega, secret, length) != 0)
        return;
    if (connection->initCrypto(secret, length, omega) != 0)
        return;
    xqj::ParamBuilder answer = xqj::makeCommand("initivexpand");
    // alpha goes back as it came, so that the client can tell that the answer belongs to its own
    // opening. The answer is addressed by endpoint, as the connection has no client id yet.
    answer.addString("alpha", alpha);
    answer.addString("beta", xqj::base64Encode(beta, sizeof beta));
    answer.addString("omega", m_Key->getPublicKey());
    handler.sendPacket(
        std::make_unique<xqj::OutgoingResendingPacket>(answer.toString(), packet.getEndpoint()));
}

void HandshakeDispatcher::clientInit(const std::string& text, xqj::IncomingPacket& packet,
                                     xqj::PacketHandler& handler)
{
    bool ok = false;
    xqj::ParamParser params(text, ok);
    const uint64_t build = xqj::getBuildNumber(params.getValue("client_version"));
    uint16_t id = 0;
    {
        std::lock_guard lock(m_Lock);
        // The id is used up even if acceptConnection refuses: after a refused 1 the next login
        // gets 2.
        id = m_NextClientID++;
    }
    const xqj::ErrorCode result = handler.acceptConnection(packet.getEndpoint(), id, packet.getConnection(),
                                                           build > 14782, build > 1338364251);
    {
        // Refusals are recorded too, and before the answer goes out, so a client that has its
        // "initserver" finds the result already in acceptResults().
        std::lock_guard lock(m_Lock);
        m_AcceptResults.push_back(result);
        m_Changed.notify_all();
    }
    if (result != 0)
        return;
    xqj::ParamBuilder answer = xqj::makeCommand("initserver");
    answer.addUInt("aclid", id);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(answer.toString(), id));
}

std::vector<HandshakeDispatcher::Command> HandshakeDispatcher::commands() const
{
    std::lock_guard lock(m_Lock);
    return m_Commands;
}

size_t HandshakeDispatcher::count(const std::string& prefix) const
{
    std::lock_guard lock(m_Lock);
    return static_cast<size_t>(std::count_if(m_Commands.begin(), m_Commands.end(),
                                             [&](const Command& c) { return c.text.rfind(prefix, 0) == 0; }));
}

bool HandshakeDispatcher::waitForCount(const std::string& prefix, size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Lock);
    // The predicate runs with m_Lock held, so it counts for itself: a call to count() would lock
    // the same mutex again and hang.
    return m_Changed.wait_for(lock, timeout,
                              [&]
                              {
                                  return static_cast<size_t>(
                                             std::count_if(m_Commands.begin(), m_Commands.end(),
                                                           [&](const Command& c)
                                                           { return c.text.rfind(prefix, 0) == 0; })) >= n;
                              });
}

size_t HandshakeDispatcher::voices() const
{
    std::lock_guard lock(m_Lock);
    return m_Voices;
}

std::vector<uint16_t> HandshakeDispatcher::acceptResults() const
{
    std::lock_guard lock(m_Lock);
    return m_AcceptResults;
}

} // namespace xqjtest
