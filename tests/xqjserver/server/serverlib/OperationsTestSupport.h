#pragma once

// A running virtual server with voice test clients logged in through the real login, for the end-to-end tests
// of the client, channel and text operations. Commands go out with a return code and wait for their answer;
// the host's calls are made in-process with invoker 0. settle() is the barrier of these tests: the host sends
// every client a server text, and as each client's commands arrive in order, whatever was sent to it before
// has arrived once that text has.

#include "tests/xqjserver/server/serverlib/ServerTestSupport.h"

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/ParamText.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace xqjtest
{

class OperationsFixture : public ServerFixture
{
protected:
    OperationsFixture() : ServerFixture(2, false) {}

    void SetUp() override
    {
        serverID = addServer();
        server = manager->getServer(serverID);
        current.clear();
        ASSERT_TRUE(server);
    }

    VoiceClient& join(const std::string& nickname, VoiceClient::Options options = {})
    {
        VoiceClient& client = login(serverID, nickname, std::move(options));
        current.push_back(&client);
        return client;
    }

    // The command with a return code; the answer's error id, or -1 when none came.
    int call(VoiceClient& client, const std::string& command)
    {
        const std::string code = "rc" + std::to_string(++m_ReturnCodes);
        const size_t from = mark(client);
        client.sendCommand(command + " return_code=" + code);
        const auto answer = awaitSince(client, from, "error ", "return_code=" + code);
        if (!answer)
            return -1;
        const size_t id = answer->find("id=");
        return std::stoi(answer->substr(id + 3));
    }

    static size_t mark(const VoiceClient& client) { return client.texts().size(); }

    // What the others see when the client's connection is given up: these keys, then its id.
    static constexpr const char* kLostKeys =
        "notifyclientleftview cfid=1 ctid=0 reasonid=3 reasonmsg=connection\\slost ";
    static std::string leaveNotice(const VoiceClient& leaving)
    {
        return kLostKeys + ("clid=" + std::to_string(leaving.clientID()));
    }

    // Whether the client was told that the leaving client's connection was lost: a notice of its
    // own, or an entry of a list of such leaves (leaves that waited for the client join).
    static bool heardLeaveOf(const VoiceClient& client, const VoiceClient& leaving)
    {
        return client.toldLeaveOf(leaving.clientID(), kLostKeys);
    }

    // A client whose build takes no compressed commands: what queues up for it keeps its size.
    static VoiceClient::Options uncompressed()
    {
        VoiceClient::Options options;
        options.buildNumber = 14783;
        return options;
    }

    // The server's command budget (virtualserver_antiflood_points_needed_command_block; 0 lifts it),
    // for clients that send as fast as the server takes their commands.
    void setCommandBlock(int32_t block)
    {
        std::lock_guard lock(server->getServerLock());
        server->getProperties().setAsInt(xqj::VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, block);
    }

    // The texts that came since the mark and start with the prefix.
    static std::vector<std::string> since(const VoiceClient& client, size_t from,
                                          const std::string& prefix = "")
    {
        const auto all = client.texts();
        std::vector<std::string> found;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0 &&
                all[i].rfind("notifytextmessage targetmode=3 msg=settle", 0) != 0)
                found.push_back(all[i]);
        return found;
    }

    // Waits (at most the timeout) for a text since the mark with the prefix (and, when given,
    // holding the part).
    static std::optional<std::string> awaitSince(const VoiceClient& client, size_t from,
                                                 const std::string& prefix, const std::string& part = "",
                                                 std::chrono::milliseconds timeout = 10s)
    {
        std::optional<std::string> found;
        eventually(
            [&]
            {
                for (const std::string& text : since(client, from, prefix))
                    if (part.empty() || text.find(part) != std::string::npos)
                    {
                        found = text;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    // Everything sent to the connected clients before this call has arrived when it returns (each
    // client's text waited for at most the timeout).
    void settle(std::chrono::milliseconds timeout = 10s)
    {
        const std::string word = "settle" + std::to_string(++m_Settles);
        std::vector<std::pair<VoiceClient*, size_t>> marks;
        for (VoiceClient* client : current)
            if (client->clientID() != 0 && channelOf(*client) != 0)
                marks.emplace_back(client, mark(*client));
        ASSERT_EQ(server->sendTextMessage(word, 3, 0, 0), xqj::ERROR_ok);
        for (const auto& [client, from] : marks)
        {
            const bool arrived = eventually(
                [&]
                {
                    const auto all = client->texts();
                    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                                       [&](const std::string& t)
                                       { return t.find("msg=" + word + " ") != std::string::npos; });
                },
                timeout);
            ASSERT_TRUE(arrived) << word;
        }
    }

    // The invoker keys of a client as the notifications carry them.
    std::string invokerKeys(const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        const xqj::Client* c = server->findClient(client.clientID());
        const std::string name = c->getVariables().getAsString(xqj::CLIENT_NICKNAME);
        const std::string uid = c->getVariables().getAsString(xqj::CLIENT_UNIQUE_IDENTIFIER);
        return "invokerid=" + std::to_string(client.clientID()) + " invokername=" + xqj::escapeString(name) +
               (uid.empty() ? " invokeruid" : " invokeruid=" + xqj::escapeString(uid));
    }

    uint64_t channelOf(const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        const xqj::Client* c = server->findClient(client.clientID());
        return c ? c->getChannelID() : 0;
    }

    bool channelExists(uint64_t id)
    {
        std::lock_guard lock(server->getServerLock());
        return server->findChannel(id) != nullptr;
    }

    uint64_t channelCount()
    {
        std::lock_guard lock(server->getServerLock());
        return server->getChanClients()->getChannelCount();
    }

    uint64_t defaultChannel()
    {
        std::lock_guard lock(server->getServerLock());
        return server->getChanClients()->getDefaultChannelID();
    }

    // The host's channel, made through the staged properties and the creation flush.
    uint64_t hostChannel(uint64_t parent, const std::string& name, bool semiPermanent = true)
    {
        EXPECT_EQ(server->setChannelVariableAsString(0, xqj::CHANNEL_NAME, name), xqj::ERROR_ok);
        uint64_t id = 0;
        EXPECT_EQ(server->flushChannelCreation(parent, id), xqj::ERROR_ok) << name;
        if (semiPermanent && id != 0)
        {
            EXPECT_EQ(server->setChannelVariableAsInt(id, xqj::CHANNEL_FLAG_SEMI_PERMANENT, 1),
                      xqj::ERROR_ok);
            EXPECT_EQ(server->flushChannelVariable(id), xqj::ERROR_ok);
        }
        return id;
    }

    uint64_t serverID = 0;
    std::shared_ptr<xqj::VirtualServer> server;
    // The clients of the current server.
    std::vector<VoiceClient*> current;

private:
    std::atomic<int> m_ReturnCodes{0}; // commands may go out from several threads
    int m_Settles = 0;
};

} // namespace xqjtest
