#pragma once

// A command dispatcher for tests of the transport: it runs the login's key exchange
// ("clientinitiv" answered with "initivexpand"), a minimal "clientinit" (the next client id,
// answered with "initserver aclid=N"), records every other command and voice packet, and can
// echo voice back to its sender.

#include "xqjserver/common/SCBody.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xqj
{
class KeyManager;
struct RandomGenerator;
} // namespace xqj

namespace xqjtest
{

class HandshakeDispatcher : public xqj::SCBody
{
public:
    struct Command
    {
        std::string text;
        uint16_t clientID = 0;
    };

    HandshakeDispatcher();
    ~HandshakeDispatcher() override;

    void handleVoiceWhisper(std::unique_ptr<xqj::IncomingPacket> packet, xqj::PacketHandler* handler,
                            uint64_t serverID, bool flag) override;
    void handleVoice(std::unique_ptr<xqj::IncomingPacket> packet, xqj::PacketHandler* handler,
                     uint64_t serverID, bool flag) override;
    void handleCommand(std::unique_ptr<xqj::IncomingPacket> packet, xqj::PacketHandler* handler,
                       uint64_t serverID, bool answerAlways) override;
    bool acceptsConnection(const xqj::EndpointKey& endpoint, int32_t socketID, uint64_t serverID) override;

    void setAccepting(bool accepting) { m_Accepting = accepting; }
    void setEchoVoice(bool echo) { m_EchoVoice = echo; }

    [[nodiscard]] std::string publicKey() const;
    [[nodiscard]] std::vector<Command> commands() const;
    [[nodiscard]] size_t count(const std::string& prefix) const;
    // Waits (bounded) until count(prefix) reaches n.
    bool waitForCount(const std::string& prefix, size_t n, std::chrono::milliseconds timeout);
    [[nodiscard]] size_t voices() const;
    [[nodiscard]] std::vector<uint16_t> acceptResults() const;

    // The two login steps on their own, for dispatchers under test that stand in for the login
    // with them: the key exchange of a pending connection, and an accepted client id.
    void clientInitIv(const std::string& text, xqj::IncomingPacket& packet, xqj::PacketHandler& handler);
    void clientInit(const std::string& text, xqj::IncomingPacket& packet, xqj::PacketHandler& handler);

private:
    std::unique_ptr<xqj::RandomGenerator> m_Random;
    std::unique_ptr<xqj::KeyManager> m_Key;
    std::atomic<bool> m_Accepting{true};
    std::atomic<bool> m_EchoVoice{false};

    // Guards the records and m_NextClientID; m_Changed is signalled on each record.
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Command> m_Commands;
    std::vector<uint16_t> m_AcceptResults;
    size_t m_Voices = 0;
    uint16_t m_NextClientID = 1;
};

} // namespace xqjtest
