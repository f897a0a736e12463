// Moves, channel edits, leaves and logins while other clients talk, from several threads at
// once; meant for ThreadSanitizer (scripts/test-tsan.sh) as much as for the sanitizers of the
// normal build.

#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

#include <atomic>
#include <thread>

namespace xqjtest
{
namespace
{

using namespace xqj;

class OperationsStress : public OperationsFixture
{
};

// Three talkers send voice until told to stop, while three movers, a line of guests and the host
// each work through a fixed number of rounds. Commands may fail when they cross each other; what
// counts is that they are answered and that the server's state is consistent at the end.
TEST_F(OperationsStress, MovesEditsAndLeavesWhileOthersTalk)
{
    std::vector<VoiceClient*> talkers;
    for (const char* name : {"talker1", "talker2", "talker3"})
        talkers.push_back(&join(name));
    std::vector<VoiceClient*> movers;
    for (const char* name : {"mover1", "mover2", "mover3"})
        movers.push_back(&join(name));
    const uint64_t net = hostChannel(defaultChannel(), "net");
    const uint16_t port = portOf(serverID);
    // The movers send their 120 commands as fast as they are answered, beyond their budget.
    setCommandBlock(0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (VoiceClient* talker : talkers)
        threads.emplace_back(
            [&stop, talker]
            {
                // The counter wraps from 255 to 0, so stop alone ends the loop.
                for (uint8_t i = 0; !stop; ++i)
                {
                    talker->sendVoice({i, 1, 2, 3});
                    std::this_thread::sleep_for(2ms);
                }
            });

    // The index is captured by value, since the loop changes it while the earlier threads are
    // already running.
    std::vector<std::thread> workers;
    for (size_t m = 0; m < movers.size(); ++m)
        workers.emplace_back(
            [&, m]
            {
                VoiceClient& mover = *movers[m];
                const std::string self = std::to_string(mover.clientID());
                for (int round = 0; round < 15; ++round)
                {
                    // Unique for each mover and round, such as c2r7, so the create can be expected
                    // to succeed whatever the other movers do.
                    const std::string name = "c" + std::to_string(m) + "r" + std::to_string(round);
                    EXPECT_EQ(call(mover, "channelcreate channel_name=" + name), 0);
                    // Read after the create, so the edit and the move below are aimed at the
                    // channel the mover is in by then.
                    const std::string own = std::to_string(channelOf(mover));
                    (void)call(mover, "channeledit cid=" + own + " channel_topic=t" + name);
                    (void)call(mover, "channelmove cid=" + own + " cpid=" + std::to_string(net));
                    (void)call(mover, "clientupdate client_away=" + std::to_string(round % 2));
                    (void)call(mover, "channelsubscribeall");
                    (void)call(mover, "sendtextmessage targetmode=2 msg=" + name);
                    (void)call(mover, "clientmove cid=1 clid=" + self);
                    (void)call(mover, "channelunsubscribeall");
                }
            });
    // Clients that come and go.
    workers.emplace_back(
        [&]
        {
            for (int round = 0; round < 8; ++round)
            {
                VoiceClient::Options options;
                options.nickname = "guest";
                VoiceClient guest(port, options);
                // A failed ASSERT leaves this lambda and not the test, so the threads are still
                // joined below.
                ASSERT_TRUE(guest.login());
                guest.sendVoice({9, 9});
                guest.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
                EXPECT_TRUE(guest.waitForText("notifyclientleftview"));
            }
        });
    // The host moves the talkers about and makes and deletes channels.
    workers.emplace_back(
        [&]
        {
            for (int round = 0; round < 20; ++round)
            {
                // Three talkers against two targets: talker1 goes to the default channel in round
                // 0 and to net in round 3, so within six rounds each talker is sent to both.
                VoiceClient& talker = *talkers[static_cast<size_t>(round) % talkers.size()];
                (void)server->clientMove(0, round % 2 ? net : defaultChannel(), "", {talker.clientID()}, 0,
                                         "");
                uint64_t id = 0;
                if (server->channelCreate(net, "channel_name=h" + std::to_string(round), 0, id) == ERROR_ok)
                    (void)server->channelDelete(id, 0, true);
                (void)server->channelEdit(net, "channel_needed_talk_power=" + std::to_string(round % 3), 0,
                                          false);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    // Set after the workers are joined, so voice keeps flowing through all their rounds.
    stop = true;
    for (std::thread& talker : threads)
        talker.join();

    // Everybody is still there, each in a channel that exists, and the server still answers.
    for (VoiceClient* client : talkers)
        EXPECT_TRUE(channelExists(channelOf(*client)));
    // The last command that moves a mover in each round is clientmove to channel 1. The talkers
    // stay where the host last put them, which is why their channel is only checked for existence.
    for (VoiceClient* client : movers)
        EXPECT_EQ(channelOf(*client), defaultChannel());
    EXPECT_EQ(call(*talkers[0], "servergetvariables"), 0);
    std::vector<uint16_t> online;
    server->getClientList(online);
    // Three talkers and three movers make six; a guest left behind would raise the count.
    EXPECT_EQ(online.size(), talkers.size() + movers.size());
}

} // namespace
} // namespace xqjtest
