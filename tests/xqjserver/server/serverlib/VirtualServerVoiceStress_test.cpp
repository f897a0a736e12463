#include "ServerTestSupport.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"

#include <atomic>
#include <thread>
#include <vector>

// Voice and whispers on every UDP worker while other clients log in and listeners change
// channels: the routing reads the workers' caches while the logins and moves change the model
// and note it. Built for ThreadSanitizer (scripts/test-tsan.sh); bounded so that it ends by
// itself.

namespace
{

using namespace xqj;
using namespace xqjtest;

class VoiceRouteStress : public ServerFixture
{
protected:
    VoiceRouteStress() : ServerFixture(4, false) {}
};

TEST_F(VoiceRouteStress, VoiceOnEveryWorkerWhileClientsLogIn)
{
    const uint64_t serverID = addServer();
    const auto server = manager->getServer(serverID);
    uint64_t second = 0;
    {
        std::lock_guard lock(server->getServerLock());
        Variables v;
        registerChannelVariables(v);
        v.setAsString(CHANNEL_NAME, "Second");
        v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
        ErrorCode error = ERROR_ok;
        second = server->getChanClients()->createChannel(0, v, error);
        ASSERT_EQ(error, ERROR_ok);
    }
    std::vector<VoiceClient*> talkers;
    for (int i = 0; i < 4; ++i)
        talkers.push_back(&login(serverID, "Talker" + std::to_string(i)));
    VoiceClient& listener = login(serverID, "Listener");
    VoiceClient& mover = login(serverID, "Mover");

    // Made before the threads start: the fixture's list is not shared.
    std::vector<std::unique_ptr<VoiceClient>> newcomers;
    for (int i = 0; i < 8; ++i)
    {
        VoiceClient::Options options;
        options.nickname = "Newcomer" + std::to_string(i);
        newcomers.push_back(std::make_unique<VoiceClient>(server->getLocalPort(), options));
    }

    const Bytes frame(20, 0x33);
    std::vector<std::thread> threads;
    for (VoiceClient* talker : talkers)
        threads.emplace_back(
            [talker, &frame, &listener]
            {
                for (int i = 0; i < 300; ++i)
                {
                    if (i % 3 == 0)
                        talker->sendWhisperShort(frame, 3, static_cast<uint8_t>(i % 7), 0);
                    else if (i % 3 == 1)
                        talker->sendWhisper(frame, {listener.clientID()});
                    else
                        talker->sendVoice(frame);
                }
            });
    std::atomic<int> loggedIn{0};
    threads.emplace_back(
        [&]
        {
            for (auto& newcomer : newcomers)
                if (newcomer->login())
                    ++loggedIn;
        });
    threads.emplace_back(
        [&]
        {
            // Moves as the client operations make them: the model, its snapshots, the notes.
            for (int i = 0; i < 50; ++i)
            {
                std::lock_guard lock(server->getServerLock());
                ChanClients& model = *server->getChanClients();
                const uint64_t from = server->findClient(mover.clientID())->getChannelID();
                const uint64_t to = from == second ? model.getDefaultChannelID() : second;
                ASSERT_EQ(model.moveClient(mover.clientID(), to), ERROR_ok);
                for (uint64_t id : {from, to})
                {
                    model.findChannel(id)->updateSnapshot();
                    server->noteChannelChanged(id);
                }
                server->noteClientChanged(mover.clientID());
            }
        });
    for (auto& thread : threads)
        thread.join();
    // They outlive the server now, so that its stop at the end is acknowledged.
    for (auto& newcomer : newcomers)
        clients.push_back(std::move(newcomer));

    EXPECT_EQ(loggedIn.load(), 8);
    EXPECT_TRUE(eventually([&] { return listener.voicesReceived() > 0; }));
    std::vector<uint16_t> ids;
    server->getClientList(ids);
    EXPECT_EQ(ids.size(), 14u);
}

} // namespace
