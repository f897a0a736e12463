#pragma once

#include "zuvserver/audiochat/IXQJVirtualServer.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zuv
{

// The voice library refused something that a caller cannot go on without (the creation of a
// virtual server); the text is the library's message and code.
class EXQJServerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Codec types of the voice library's channels.
enum TXQJCodecType : int
{
    ctSpeexNarrowband = 0,
    ctSpeexWideband = 1,
    ctSpeexUltraWideband = 2,
};

// One virtual voice server of the voice library, shared by every game server: a channel per IPX
// network, made semi-permanent with the codec of the network's first member, and deleted with
// the network. Made by TXQJServer::CreateVirtualServer and owned by that object.
class TXQJVirtualServer : public IXQJVirtualServer
{
public:
    // Creates the server in the library; EXQJServerError "Error creating virtual server: %s (#%d)"
    // when the library refuses. An IP shorter than 7 characters ("", "1.2.3") listens on every
    // address. keyPair empty: the library makes a new one.
    TXQJVirtualServer(uint32_t serverPort, const std::string& serverIp, const std::string& serverName,
                      uint32_t maxClients, const std::string& keyPair);
    // Stops the server in the library.
    ~TXQJVirtualServer() override;
    TXQJVirtualServer(const TXQJVirtualServer&) = delete;
    TXQJVirtualServer& operator=(const TXQJVirtualServer&) = delete;

    [[nodiscard]] uint32_t ServerPort() const override { return FServerPort; }

    // A channel whose name, password and semi-permanence are applied in one creation, so that
    // no sweep of empty temporary channels sees it in between. The name is the IPX network's,
    // made a name the library takes (ChannelName) and, when another channel under the parent
    // has it already, given a suffix " #2", " #3" ..., so every network gets a channel of its own.
    bool CreateSemiPermanentChannel(uint64_t parentChannelID, uint64_t& newChannelID, const std::string& name,
                                    const std::string& password) override;
    // Creates a temporary channel.
    bool CreateChannel(uint64_t parentChannelID, uint64_t& newChannelID, const std::string& name,
                       const std::string& password);
    bool SetChannelCodec(uint64_t channelId, int codec, int quality) override;
    bool DeleteChannel(uint64_t channelId, bool force) override;
    // Stops the server in the library; afterwards ServerID is 0.
    void Stop();

    [[nodiscard]] uint64_t ServerID() const { return FServerID; }
    [[nodiscard]] const std::string& ServerName() const { return FServerName; }
    [[nodiscard]] const std::string& ServerIP() const { return FServerIP; }
    [[nodiscard]] int MaxClients() const { return FMaxClients; }
    [[nodiscard]] uint32_t ServerIndex() const { return FServerIndex; }
    void SetServerIndex(uint32_t index) { FServerIndex = index; }
    [[nodiscard]] std::string WelcomeMessage() const;
    [[nodiscard]] std::string Password() const;
    // Set and flushed in the library; the text is kept in any case.
    bool SetWelcomeMessage(const std::string& text);
    bool SetPassword(const std::string& text);

    // The library's channel name limit, in characters.
    static constexpr size_t MaxChannelNameLength = 40;
    // The name of a network whose id leaves no character to show.
    static constexpr std::u32string_view BlankNetworkChannelName = U"IPX network";
    // The name a network's channel gets on its attempt-th try (1: without a suffix), valid for
    // the library whatever bytes the id holds: valid UTF-8 stays, any other byte reads as
    // Latin-1; the characters the library would drop (controls, line breaks) go and blanks at
    // both ends too; an id left empty gets BlankNetworkChannelName; the name is cut to fit
    // 40 characters with the suffix.
    [[nodiscard]] static std::string ChannelName(const std::string& name, int attempt);

private:
    // One creation: stages name, password and (when asked) semi-permanence, then flushes.
    // The caller holds FStagingLock. The library's code.
    uint32_t StageAndCreate(uint64_t parentChannelID, uint64_t& newChannelID, const std::string& name,
                            const std::string& password, bool semiPermanent);
    bool SetServerText(int32_t property, const std::string& text);

    bool serverCreated = false;
    uint64_t FServerID = 0;
    std::string FWelcomeMessage;
    const uint32_t FServerPort;
    const std::string FServerName;
    std::string FServerIP;
    std::string FPassword;
    const int FMaxClients;
    uint32_t FServerIndex = 0;
    // Guards each run of setters and the flush that applies them: the library stages one channel
    // and one server set per server, so a setter of another thread in between would be refused
    // (768) or applied by the wrong flush. Also guards FWelcomeMessage and FPassword.
    mutable std::mutex FStagingLock;
};

} // namespace zuv
