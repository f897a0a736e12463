// Whole games on the packet server's own threads, with scripted players behind a
// loop-back relay that hands every packet over on one thread, as the real relay does.
#include "tests/support/ROTTPlayer.h"
#include "tests/support/WaitUntil.h"
#include "zuvserver/server/ROTTIPXGameServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

namespace zuv::test
{
namespace
{

class TLoopRelay : public IIPXGameServerLink
{
public:
    bool RelayActive() override { return true; }
    int MemberCount() override { return static_cast<int>(players.size()); }
    void SendIPXPacket(const TIPXHeader& header, const uint8_t* data, size_t size) override
    {
        std::lock_guard lock(FLock);
        FQueue.push_back({header, std::vector<uint8_t>(data, data + size)});
        FCond.notify_one();
    }
    // Carries the server's packets to the players and their answers back until stopped.
    void Pump(TROTTIPXGameServer& server, const std::atomic<bool>& stop)
    {
        while (!stop)
        {
            std::pair<TIPXHeader, std::vector<uint8_t>> item;
            {
                std::unique_lock lock(FLock);
                if (!FCond.wait_for(lock, std::chrono::milliseconds(20), [&] { return !FQueue.empty(); }))
                {
                    lock.unlock();
                    for (auto& player : players)
                        Deliver(server, player->Poll());
                    continue;
                }
                item = std::move(FQueue.front());
                FQueue.pop_front();
            }
            const bool broadcast = IsBroadcastNode(item.first.dest.addr);
            for (size_t i = 0; i < players.size(); ++i)
            {
                if (!broadcast && item.first.dest.addr != nodes[i])
                    continue;
                Deliver(server, players[i]->OnDatagram(item.second.data(), item.second.size()));
            }
        }
    }
    static void Deliver(TROTTIPXGameServer& server, const std::vector<std::vector<uint8_t>>& datagrams)
    {
        for (const auto& d : datagrams)
        {
            TIPXHeader h;
            if (ReadIPXHeader(d.data(), d.size(), h))
                server.ProcessPacket(h, d.data(), d.size());
        }
    }

    std::vector<TIPXNode> nodes;
    std::vector<std::unique_ptr<TROTTPlayer>> players;

private:
    std::mutex FLock; // guards FQueue
    std::condition_variable FCond;
    std::deque<std::pair<TIPXHeader, std::vector<uint8_t>>> FQueue;
};

// A packet server for the given players on a loop relay, its log kept. The relay's
// pump runs from construction until Finish.
class TLoopGame
{
public:
    explicit TLoopGame(const std::vector<std::pair<TIPXNode, TROTTPlayerPlan>>& players)
    {
        auto relay = std::make_unique<TLoopRelay>();
        loop = relay.get();
        for (const auto& p : players)
            loop->nodes.push_back(p.first);
        for (size_t i = 0; i < players.size(); ++i)
            loop->players.push_back(std::make_unique<TROTTPlayer>(loop->nodes[i], players[i].second));
        server = std::make_unique<TROTTIPXGameServer>(std::move(relay), static_cast<int16_t>(players.size()),
                                                      FastTics(2));
        server->OnLog = [this](const std::string& line)
        {
            std::lock_guard lock(FLogLock);
            FLog.push_back(line);
        };
        server->Init();
        FPump = std::thread([this] { loop->Pump(*server, FStop); });
        server->Start();
    }
    ~TLoopGame() { Finish(); }

    void Finish()
    {
        if (!FPump.joinable())
            return;
        FStop = true;
        FPump.join();
        server->Stop();
    }
    TROTTPlayer& Player(size_t i) { return *loop->players[i]; }
    [[nodiscard]] std::vector<std::string> Log()
    {
        std::lock_guard lock(FLogLock);
        return FLog;
    }

    TLoopRelay* loop = nullptr; // owned by the server
    std::unique_ptr<TROTTIPXGameServer> server;

private:
    std::mutex FLogLock; // guards FLog
    std::vector<std::string> FLog;
    std::atomic<bool> FStop{false};
    std::thread FPump;
};

TEST(ROTTGame, TwoPlayersPlayThroughALostCommandAResendAndAQuit)
{
    TLoopGame game({{{10, 0, 0, 1, 0, 1}, {.tics = 300, .startsGame = true, .askResendAt = 40}},
                    {{10, 0, 0, 2, 0, 2}, {.tics = 300, .loseCommandAt = 20, .quitAt = 200}}});
    TROTTPlayer& p1 = game.Player(0);
    TROTTPlayer& p2 = game.Player(1);
    EXPECT_TRUE(WaitUntil([&] { return p1.State().started && p2.State().started; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return p1.ContiguousUpTo() >= p1.State().firstTime + 299; }, 20000));
    game.Finish();

    const auto s1 = p1.State();
    const auto s2 = p2.State();
    EXPECT_EQ(s1.number, 1);
    EXPECT_EQ(s2.number, 2);
    EXPECT_TRUE(s1.synced && s2.synced);
    EXPECT_EQ(s1.crcErrors + s2.crcErrors, 0);
    EXPECT_GE(s2.resendRequests, 1); // the lost command was asked for
    EXPECT_GE(s1.bundles, 1);        // the resend came as a bundle
    EXPECT_TRUE(s2.quit);
    // Player 2 saw the game up to its quit and nothing after it.
    const int32_t quitTime = s2.firstTime + 200;
    EXPECT_EQ(p2.ContiguousUpTo(), quitTime);
    EXPECT_EQ(s2.serverPackets.rbegin()->first, quitTime);
    // Both players saw the same server packets, and player 2's lost command is in its tick.
    for (int32_t t = s1.firstTime; t <= quitTime; ++t)
        ASSERT_EQ(s1.serverPackets.at(t), s2.serverPackets.at(t)) << t;
    const auto& lost = s1.serverPackets.at(s1.firstTime + 20);
    EXPECT_EQ(std::vector<uint8_t>(lost.begin() + 25, lost.begin() + 41), p2.Command(s1.firstTime + 20));
    // After the quit player 2's share is the 16-byte filler.
    const auto& after = s1.serverPackets.at(quitTime + 1);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 25, after.end()), std::vector<uint8_t>(16, 1));

    const auto log = game.Log();
    for (const char* line :
         {"ROTTNET: NETWORK GAME", "ROTTNET: SetTime: player#2", "ROTTNET: SetTime: Start packets sent",
          "ROTTNET: Packet Server started", "ROTTNET: Standalone server shutdown"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

// A player that leaves (type 19) is out until the next game; a game description
// during the game restarts it, and after the next start packet everybody plays again.
TEST(ROTTGame, LeavingPlayerComesBackAfterARestart)
{
    TLoopGame game({{{10, 0, 0, 1, 0, 1}, {.tics = 100, .startsGame = true, .restartAt = 60}},
                    {{10, 0, 0, 2, 0, 2}, {.tics = 100}},
                    {{10, 0, 0, 3, 0, 3}, {.tics = 100, .leaveAt = 30}}});
    TROTTPlayer& p3 = game.Player(2);
    ASSERT_TRUE(WaitUntil([&] { return p3.State().games == 1; }, 10000));
    const int32_t first = p3.State().firstTime;
    EXPECT_TRUE(WaitUntil([&] { return p3.State().games == 2; }, 20000));
    const auto game1 = p3.State();
    EXPECT_TRUE(WaitUntil([&] { return p3.ContiguousUpTo() >= p3.State().firstTime + 99; }, 20000));
    game.Finish();

    // In the first game player 3 got the server packets up to its leave, none after.
    const auto leaveIt = game1.serverPackets.upper_bound(first + 30);
    EXPECT_TRUE(game1.serverPackets.count(first + 30));
    EXPECT_TRUE(leaveIt == game1.serverPackets.end() || leaveIt->first >= game1.firstTime);
    const auto p1 = game.Player(0).State();
    const auto& afterLeave = p1.serverPackets.at(first + 31);
    EXPECT_EQ(std::vector<uint8_t>(afterLeave.end() - 16, afterLeave.end()), std::vector<uint8_t>(16, 1));
    EXPECT_FALSE(p1.serverPackets.count(first + 60)); // the restart sent no packet for its time

    const auto log = game.Log();
    // Stopped by the restart, and by the end of the server in the second game.
    EXPECT_EQ(std::count(log.begin(), log.end(), "ROTTNET: Packet Server stopped"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "ROTTNET: SetTime: player#3"), 2);
}

} // namespace
} // namespace zuv::test
