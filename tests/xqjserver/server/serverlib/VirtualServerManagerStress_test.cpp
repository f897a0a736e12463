#include "ServerTestSupport.h"

#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <atomic>
#include <set>
#include <thread>

// Servers made and stopped over and over while clients log in, talk and send garbage to their
// ports; meant for ThreadSanitizer (scripts/test-tsan.sh) as much as for the sanitizers of the
// normal build.

namespace
{

using namespace xqj;
using namespace xqjtest;

class ManagerStress : public ServerFixture
{
protected:
    ManagerStress() : ServerFixture(4) {}
};

TEST_F(ManagerStress, CreateAndStopWhileClientsSend)
{
    std::set<uint64_t> ids;
    for (int round = 0; round < 12; ++round)
    {
        const uint64_t id = addServer();
        ids.insert(id);
        const uint16_t port = portOf(id);
        VoiceClient talker(port);
        ASSERT_TRUE(talker.connect());
        VoiceClient stranger(port);

        std::atomic<bool> stop{false};
        std::thread senders(
            [&]
            {
                stranger.sendClientInitIv();
                for (int i = 0; i < 200 && !stop; ++i)
                {
                    talker.sendVoice({1, 2, 3});
                    talker.sendCommand("testcommand n=" + std::to_string(i));
                    stranger.sendRaw(Bytes(40, static_cast<uint8_t>(i)));
                    std::this_thread::yield();
                }
            });
        // Let the traffic reach the server's workers before it goes, in every other round.
        if (round % 2 == 0)
        {
            EXPECT_TRUE(talker.waitForText("error id=256"));
        }
        EXPECT_EQ(manager->stopServer(id), ERROR_ok);
        stop = true;
        senders.join();
        EXPECT_EQ(getVirtualServerState(id), VirtualServerState_None);
    }
    std::set<uint64_t> running;
    manager->getServerList(running);
    EXPECT_TRUE(running.empty());
    EXPECT_EQ(ids.size(), 12u);
}

} // namespace
