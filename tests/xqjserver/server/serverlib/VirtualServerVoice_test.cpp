#include "ServerTestSupport.h"

#include "tests/xqjserver/common/ManualClock.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// Voice and whisper routing end to end: logged-in voice test clients talk through a real server
// with one UDP worker, so that the server handles what arrives in the order it arrives. A
// client "settles" by a command whose answer it waits for: every copy the server made before
// reaches it first, so what it has counted then is final.

namespace
{

using namespace xqj;
using namespace xqjtest;

const Bytes kFrame(20, 0x5A);
constexpr uint8_t kVoiceType = 0, kWhisperType = 1;

class VoiceTest : public ServerFixture
{
protected:
    VoiceTest() : ServerFixture(1, false) {}

    void startServer(const std::function<void(Variables&)>& set = {})
    {
        Variables v;
        registerVirtualServerVariables(v);
        if (set)
            set(v);
        serverID = addServer(std::move(v)); // a copy would mark every property set
        server = manager->getServer(serverID);
    }

    uint64_t makeChannel(uint64_t parent, const std::string& name)
    {
        std::lock_guard lock(server->getServerLock());
        Variables v;
        registerChannelVariables(v);
        v.setAsString(CHANNEL_NAME, name);
        v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
        ErrorCode error = ERROR_ok;
        const uint64_t id = server->getChanClients()->createChannel(parent, v, error);
        EXPECT_EQ(error, ERROR_ok) << name;
        return id;
    }

    // path: channel names joined by "/", empty for the default channel.
    VoiceClient& join(const std::string& nickname, const std::string& path = "")
    {
        std::string keys;
        if (!path.empty())
        {
            keys = "client_default_channel=";
            for (char c : path)
                keys += c == '/' ? std::string("\\/") : std::string(1, c);
        }
        return login(serverID, nickname, {.extraKeys = keys});
    }

    void settle(VoiceClient& client)
    {
        const std::string code = "s" + std::to_string(++m_Settles);
        client.sendCommand("setwhisperlist clid=" + std::to_string(client.clientID()) +
                           " cidc=0 clidc=0 return_code=" + code);
        ASSERT_TRUE(client.waitForText("error id=0 msg=ok return_code=" + code));
    }

    // A change of what routing reads of a client, made as the client operations make theirs.
    void changeClient(const VoiceClient& client, const std::function<void(Client&)>& change)
    {
        std::lock_guard lock(server->getServerLock());
        Client* c = server->findClient(client.clientID());
        ASSERT_NE(c, nullptr);
        change(*c);
        c->updateSnapshot();
        server->noteClientChanged(client.clientID());
    }

    void moveClient(const VoiceClient& client, uint64_t channelID)
    {
        std::lock_guard lock(server->getServerLock());
        ChanClients& model = *server->getChanClients();
        const uint64_t from = server->findClient(client.clientID())->getChannelID();
        ASSERT_EQ(model.moveClient(client.clientID(), channelID), ERROR_ok);
        for (uint64_t id : {from, channelID})
        {
            model.findChannel(id)->updateSnapshot();
            server->noteChannelChanged(id);
        }
        server->noteClientChanged(client.clientID());
    }

    size_t cachedTargetSets()
    {
        std::lock_guard lock(server->getServerLock());
        return server->getServerTargetSets().size();
    }

    uint64_t serverID = 0;
    std::shared_ptr<VirtualServer> server;

private:
    int m_Settles = 0;
};

TEST_F(VoiceTest, EveryListenerHearsEachPacketOnce)
{
    startServer();
    VoiceClient& talker = join("Talker");
    std::vector<VoiceClient*> listeners;
    for (int i = 0; i < 5; ++i)
        listeners.push_back(&join("Listener" + std::to_string(i)));

    for (int i = 0; i < 3; ++i)
        talker.sendVoice(kFrame);
    for (VoiceClient* listener : listeners)
    {
        settle(*listener);
        ASSERT_EQ(listener->voicesReceived(), 3u);
        for (uint16_t id = 0; id < 3; ++id)
        {
            const auto voice = listener->waitForVoice(0s);
            ASSERT_TRUE(voice);
            EXPECT_EQ(voice->typeAndFlags & 0x0F, kVoiceType);
            EXPECT_EQ(VoiceClient::talkerOf(*voice), talker.clientID());
            EXPECT_EQ(voice->payload[0] << 8 | voice->payload[1], id) << "voice packet id, in order";
            EXPECT_EQ(Bytes(voice->payload.end() - 20, voice->payload.end()), kFrame);
        }
    }
    settle(talker);
    EXPECT_EQ(talker.voicesReceived(), 0u) << "nobody hears itself";
}

TEST_F(VoiceTest, SenderAndRecipientRules)
{
    startServer();
    VoiceClient& talker = join("Talker");
    VoiceClient& tested = join("Tested");
    VoiceClient& other = join("Other");

    struct Case
    {
        std::string name;
        bool onTalker;
        std::function<void(Client&)> apply;
        std::function<void(Client&)> undo;
        bool testedHears, otherHears;
    };
    const auto flag = [](uint64_t index, bool value)
    { return [=](Client& c) { c.getVariables().setAsBool(index, value); }; };
    const auto talkerID = talker.clientID();
    const std::vector<Case> cases = {
        {"sender away", true, flag(CLIENT_AWAY, true), flag(CLIENT_AWAY, false), false, false},
        {"sender input muted", true, flag(CLIENT_INPUT_MUTED, true), flag(CLIENT_INPUT_MUTED, false), false,
         false},
        {"sender without input hardware", true, flag(CLIENT_INPUT_HARDWARE, false),
         flag(CLIENT_INPUT_HARDWARE, true), false, false},
        {"output muted", false, flag(CLIENT_OUTPUT_MUTED, true), flag(CLIENT_OUTPUT_MUTED, false), false,
         true},
        {"without output hardware", false, flag(CLIENT_OUTPUT_HARDWARE, false),
         flag(CLIENT_OUTPUT_HARDWARE, true), false, true},
        {"not a voice client", false, [](Client& c) { c.getVariables().setAsInt(CLIENT_TYPE, 1); },
         [](Client& c) { c.getVariables().setAsInt(CLIENT_TYPE, 0); }, false, true},
        {"muted the sender", false,
         [&](Client& c)
         {
             std::vector<uint16_t> missing;
             ASSERT_EQ(server->getChanClients()->muteClients(c.getClientID(), {talkerID}, missing), ERROR_ok);
         },
         [&](Client& c)
         { ASSERT_EQ(server->getChanClients()->unmuteClients(c.getClientID(), {talkerID}), ERROR_ok); },
         false, true},
        {"nothing changed", false, [](Client&) {}, [](Client&) {}, true, true},
    };
    for (const Case& c : cases)
    {
        changeClient(c.onTalker ? talker : tested, c.apply);
        for (bool whisper : {false, true})
        {
            const size_t testedBefore = tested.voicesReceived(), otherBefore = other.voicesReceived();
            if (whisper)
                talker.sendWhisper(kFrame, {tested.clientID(), other.clientID()});
            else
                talker.sendVoice(kFrame);
            settle(tested);
            settle(other);
            EXPECT_EQ(tested.voicesReceived() - testedBefore, c.testedHears ? 1u : 0u) << c.name << whisper;
            EXPECT_EQ(other.voicesReceived() - otherBefore, c.otherHears ? 1u : 0u) << c.name << whisper;
        }
        changeClient(c.onTalker ? talker : tested, c.undo);
    }
}

TEST_F(VoiceTest, WhisperTargets)
{
    startServer();
    // Top / Middle / Inner / Below, a sibling top-level channel, and the default channel.
    const uint64_t top = makeChannel(0, "Top");
    const uint64_t middle = makeChannel(top, "Middle");
    const uint64_t inner = makeChannel(middle, "Inner");
    makeChannel(inner, "Below");
    const uint64_t sibling = makeChannel(0, "Sibling");

    VoiceClient& sender = join("Sender", "Top/Middle/Inner");
    std::map<std::string, VoiceClient*> at = {
        {"top", &join("AtTop", "Top")},
        {"middle", &join("AtMiddle", "Top/Middle")},
        {"inner", &join("AtInner", "Top/Middle/Inner")},
        {"below", &join("AtBelow", "Top/Middle/Inner/Below")},
        {"sibling", &join("AtSibling", "Sibling")},
        {"default", &join("AtDefault")},
    };

    struct Case
    {
        std::string name;
        std::function<void()> send;
        std::set<std::string> hearing;
    };
    const auto shortForm = [&](uint8_t type, uint8_t mode)
    { return [&sender, type, mode] { sender.sendWhisperShort(kFrame, type, mode, 4242); }; };
    const std::vector<Case> cases = {
        {"mode 0: the whole server",
         shortForm(3, 0),
         {"top", "middle", "inner", "below", "sibling", "default"}},
        {"mode 1: the channel", shortForm(3, 1), {"inner"}},
        {"mode 2: the parent", shortForm(3, 2), {"middle"}},
        {"mode 3: every ancestor", shortForm(3, 3), {"middle", "top"}},
        {"mode 4: the channel and below", shortForm(3, 4), {"inner", "below"}},
        {"mode 5: the top-level channel's family", shortForm(3, 5), {"top", "middle", "inner", "below"}},
        {"mode 6: below only", shortForm(3, 6), {"below"}},
        {"mode 7: nobody", shortForm(3, 7), {}},
        {"group type 0: nobody", shortForm(0, 1), {}},
        {"list form",
         [&] { sender.sendWhisperList(kFrame, {sibling}, {at["default"]->clientID()}); },
         {"sibling", "default"}},
        {"list form, each named twice, a client in a named channel too: one copy each",
         [&]
         {
             const uint16_t atSibling = at["sibling"]->clientID(), atDefault = at["default"]->clientID();
             sender.sendWhisperList(kFrame, {sibling, sibling}, {atDefault, atSibling, atDefault});
         },
         {"sibling", "default"}},
    };
    for (const Case& c : cases)
    {
        std::map<std::string, size_t> before;
        for (const auto& [name, client] : at)
            before[name] = client->voicesReceived();
        c.send();
        for (const auto& [name, client] : at)
        {
            settle(*client);
            const size_t got = client->voicesReceived() - before[name];
            EXPECT_EQ(got, c.hearing.count(name)) << c.name << ": " << name;
        }
    }
    // Whisper copies arrive as whispers, from the sender.
    sender.sendWhisperShort(kFrame, 3, 1, 0);
    settle(*at["inner"]);
    std::optional<VoiceClient::Voice> last;
    while (auto voice = at["inner"]->waitForVoice(0s))
        last = voice;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->typeAndFlags & 0x0F, kWhisperType);
    EXPECT_EQ(VoiceClient::talkerOf(*last), sender.clientID());
    settle(sender);
    EXPECT_EQ(sender.voicesReceived(), 0u);
}

TEST_F(VoiceTest, TooManyAndNoTargetsAnswersOnOnePacketInSixteen)
{
    startServer([](Variables& v)
                { v.setAsUInt(VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE, 3); });
    VoiceClient& sender = join("Sender");
    std::vector<VoiceClient*> targets = {&join("Anna"), &join("Bert"), &join("Carl")};
    const std::vector<uint16_t> three = {targets[0]->clientID(), targets[1]->clientID(),
                                         targets[2]->clientID()};

    // Three reachable targets: silenced, and told so for voice packet ids 15 and 31.
    for (int i = 0; i < 32; ++i)
        sender.sendWhisper(kFrame, three);
    settle(sender);
    EXPECT_EQ(sender.countTexts("error id=1803"), 2u);
    EXPECT_EQ(sender.waitForText("error id=1803"),
              "error id=1803 msg=too\\smany\\swhisper\\stargets extra_msg=Targeted:\\s3,\\sallowed\\sby\\s"
              "VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE:\\s3");
    for (VoiceClient* target : targets)
    {
        settle(*target);
        EXPECT_EQ(target->voicesReceived(), 0u);
    }

    // Nobody to reach: answered on the same packets. A target that muted the sender counts as
    // targeted, so its whisper is not answered, and reaches nobody.
    sender.setNextVoicePacketID(0);
    for (int i = 0; i < 32; ++i)
        sender.sendWhisper(kFrame, {9999});
    settle(sender);
    EXPECT_EQ(sender.countTexts("error id=1804 msg=no\\swhisper\\stargets\\sfound"), 2u);
    changeClient(*targets[0],
                 [&](Client& c)
                 {
                     std::vector<uint16_t> missing;
                     ASSERT_EQ(
                         server->getChanClients()->muteClients(c.getClientID(), {sender.clientID()}, missing),
                         ERROR_ok);
                 });
    sender.setNextVoicePacketID(15);
    sender.sendWhisper(kFrame, {targets[0]->clientID()});
    settle(sender);
    settle(*targets[0]);
    EXPECT_EQ(sender.countTexts("error id=1804"), 2u);
    EXPECT_EQ(targets[0]->voicesReceived(), 0u);
    // Plain voice is not limited by the whisper rule. Both that hear it settle, so that what
    // they counted is final before the counts below start from it.
    sender.sendVoice(kFrame);
    for (VoiceClient* target : {targets[1], targets[2]})
    {
        settle(*target);
        EXPECT_EQ(target->voicesReceived(), 1u);
    }

    // A server edit of the limit holds from the next packet on: two targets are too many for 2,
    // not for 3.
    const struct
    {
        const char* limit;
        size_t heard;
    } limits[] = {{"2", 0}, {"3", 1}};
    for (const auto& l : limits)
    {
        SCOPED_TRACE(l.limit);
        ASSERT_EQ(
            server->serverEdit(0, std::string("virtualserver_min_clients_in_channel_before_forced_silence=") +
                                      l.limit),
            ERROR_ok);
        const size_t before[] = {targets[1]->voicesReceived(), targets[2]->voicesReceived()};
        sender.sendWhisper(kFrame, {targets[1]->clientID(), targets[2]->clientID()});
        settle(sender);
        for (size_t i = 0; i < 2; ++i)
        {
            settle(*targets[i + 1]);
            EXPECT_EQ(targets[i + 1]->voicesReceived() - before[i], l.heard);
        }
    }
}

TEST_F(VoiceTest, ShortWhispersKeepTheCachedSetsBounded)
{
    startServer();
    makeChannel(0, "One");
    const uint64_t two = makeChannel(0, "Two");
    makeChannel(two, "Three");
    VoiceClient& sender = join("Sender", "Two/Three");
    VoiceClient& listener = join("Listener", "Two");
    uint64_t channels = 0;
    {
        std::lock_guard lock(server->getServerLock());
        channels = server->getChanClients()->getChannelCount();
    }
    // In rounds the server takes in before the next: none is lost to a full socket.
    for (uint64_t target = 0; target < 10000; ++target)
    {
        sender.sendWhisperShort(kFrame, target % 5 == 0 ? 0 : 3, static_cast<uint8_t>(target % 8), target);
        if (target % 250 == 249)
            settle(sender);
    }
    EXPECT_LE(cachedTargetSets(), 7 * (channels + 1));
    EXPECT_GE(cachedTargetSets(), 1u);
    settle(listener);
    EXPECT_GT(listener.voicesReceived(), 0u);
}

// The whisper lists a client or the host sets.
TEST_F(VoiceTest, WhisperListsGoOnlyToTheirOwnClient)
{
    startServer();
    VoiceClient& alice = join("Alice");
    VoiceClient& bob = join("Bob");
    const std::string bobID = std::to_string(bob.clientID()), aliceID = std::to_string(alice.clientID());

    alice.sendCommand("setwhisperlist clid=" + aliceID + " cidc=1 clidc=1 id=1|id=" + bobID);
    EXPECT_EQ(alice.waitForText("setwhisperlist"), "setwhisperlist cidc=1 clidc=1 id=1|id=" + bobID);

    struct Case
    {
        std::string command, answer;
    };
    const std::vector<Case> refusals = {
        {"setwhisperlist clid=" + bobID + " cidc=0 clidc=1 id=" + aliceID,
         "error id=2568 msg=insufficient\\sclient\\spermissions"},
        {"setwhisperlist clid=" + aliceID + " cidc=1 clidc=0 id=4242",
         "error id=768 msg=invalid\\schannelID"},
        {"setwhisperlist clid=" + aliceID + " cidc=0 clidc=1 id=4242", "error id=512 msg=invalid\\sclientID"},
        {"setwhisperlist clid=" + aliceID + " cidc=0 clidc=2 id=" + bobID,
         "error id=1538 msg=invalid\\sparameter"},
        {"setwhisperlist clid=" + aliceID + " cidc=256 clidc=0", "error id=1538 msg=invalid\\sparameter"},
    };
    for (size_t i = 0; i < refusals.size(); ++i)
    {
        const std::string code = " return_code=r" + std::to_string(i);
        alice.sendCommand(refusals[i].command + code);
        EXPECT_TRUE(alice.waitForText(refusals[i].answer + code)) << refusals[i].command;
    }
    settle(alice);
    EXPECT_EQ(alice.countTexts("setwhisperlist"), 2u) << "the first list and its own settle's";
    settle(bob);
    EXPECT_EQ(bob.countTexts("setwhisperlist"), 1u) << "its own settle's: nothing of Alice's";

    // The host sets any client's list.
    ASSERT_EQ(server->setWhisperList(0, bob.clientID(), {}, {alice.clientID()}), ERROR_ok);
    EXPECT_EQ(bob.waitForText("setwhisperlist cidc=0 clidc=1"),
              "setwhisperlist cidc=0 clidc=1 id=" + aliceID);
    EXPECT_EQ(server->setWhisperList(0, bob.clientID(), {4242}, {}), ERROR_channel_invalid_id);
    settle(bob);
    EXPECT_EQ(bob.countTexts("setwhisperlist"), 3u) << "two settles' and the host's";
}

// The talker state runs on the injectable clock; the manager's timer ticks with it too.
class TalkerTest : public ManualClock, public VoiceTest
{
};

TEST_F(TalkerTest, StartAndStopWithTheTimeout)
{
    startServer();
    VoiceClient& talker = join("Talker");
    VoiceClient& listener = join("Listener");
    const uint16_t id = talker.clientID();
    const auto talkingFlag = [&]
    {
        std::lock_guard lock(server->getServerLock());
        return server->findClient(id)->getVariables().getAsBool(CLIENT_FLAG_TALKING);
    };

    // One frame a packet: the talker state is looked at for ids 7, 15, 23, ...
    for (int i = 0; i < 7; ++i)
        talker.sendVoice(kFrame);
    settle(listener);
    EXPECT_TRUE(HostEvents::talkingSnapshot().empty());
    // The talker is stamped 250 ms before the 32-bit clock's wrap and looked at after it.
    ManualClock::setBeforeWrap(250);
    talker.sendVoice(kFrame); // id 7
    settle(listener);
    EXPECT_EQ(HostEvents::talkingSnapshot(), (std::vector<std::pair<uint16_t, bool>>{{id, true}}));
    EXPECT_TRUE(talkingFlag());
    // A tick whose clock was read a moment before the packet came (the manager reads it once for
    // all its servers): the talker has been silent for no time, not for the clock's 49 days.
    server->checkTalkerTimeouts(getTimeMs() - 1);
    EXPECT_EQ(HostEvents::talkingSnapshot().size(), 1u) << "a tick read before the packet";

    // The timer looks at most every 100 ms; silence of 299 ms keeps the talker, 300 ms or more
    // ends it at the next look.
    ManualClock::advanceMs(198);
    server->checkTalkerTimeouts(getTimeMs());
    ManualClock::advanceMs(101);
    server->checkTalkerTimeouts(getTimeMs());
    EXPECT_EQ(HostEvents::talkingSnapshot().size(), 1u) << "299 ms of silence";
    EXPECT_TRUE(talkingFlag());
    ManualClock::advanceMs(101);
    server->checkTalkerTimeouts(getTimeMs());
    EXPECT_EQ(HostEvents::talkingSnapshot(),
              (std::vector<std::pair<uint16_t, bool>>{{id, true}, {id, false}}));
    EXPECT_FALSE(talkingFlag());

    // A muted sender reaches nobody but still counts as talking.
    changeClient(talker, [](Client& c) { c.getVariables().setAsBool(CLIENT_INPUT_MUTED, true); });
    talker.setNextVoicePacketID(15);
    const size_t heard = listener.voicesReceived();
    talker.sendVoice(kFrame);
    settle(listener);
    EXPECT_EQ(listener.voicesReceived(), heard);
    EXPECT_EQ(HostEvents::talkingSnapshot().size(), 3u);
    EXPECT_TRUE(talkingFlag());
}

TEST_F(TalkerTest, TalkingCountsAsActivityOnOnePacketInThirtyTwo)
{
    startServer();
    VoiceClient& talker = join("Talker");
    VoiceClient& listener = join("Listener");
    const uint16_t id = talker.clientID();
    const auto idleMs = [&]
    {
        std::lock_guard lock(server->getServerLock());
        return server->findClient(id)->getIdleTime();
    };
    // A minute on, not one the clients left a command unacknowledged: nothing is in flight to them.
    const auto inFlight = [&](const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        const auto connection = server->getPacketHandler()->getConnection(client.clientID(), {});
        return connection ? connection->getBytesInFlight() : 0;
    };
    ASSERT_TRUE(eventually([&] { return inFlight(talker) == 0 && inFlight(listener) == 0; }));
    ManualClock::advanceMs(60000);

    // Ids 0 to 30, the talker updates at 7, 15 and 23 among them: the idle time stays.
    for (int i = 0; i < 31; ++i)
        talker.sendVoice(kFrame);
    settle(listener);
    EXPECT_EQ(idleMs(), 60000u);

    // Id 31, 63, ... resets it (each a try of the server lock, which the timer may hold a moment).
    for (int tries = 0; tries < 20 && idleMs() != 0; ++tries)
    {
        talker.setNextVoicePacketID(static_cast<uint16_t>(32 * tries + 31));
        talker.sendVoice(kFrame);
        settle(listener);
    }
    EXPECT_EQ(idleMs(), 0u);
}

TEST_F(TalkerTest, AListenerMovedAwayStopsHearingWithinTheDropWindow)
{
    startServer();
    const uint64_t away = makeChannel(0, "Away");
    VoiceClient& talker = join("Talker");
    VoiceClient& mover = join("Mover");
    VoiceClient& stayer = join("Stayer");

    talker.sendWhisperShort(kFrame, 3, 1, 0);
    settle(mover);
    ASSERT_EQ(mover.voicesReceived(), 1u);

    moveClient(mover, away);
    talker.sendVoice(kFrame); // voice reads the channel's members: at once
    // The cached whisper sets may serve the old channel until the timer drops them.
    ManualClock::advanceMs(VirtualServer::TARGET_FLUSH_MS);
    server->flushTargetCache(getTimeMs());
    talker.sendWhisperShort(kFrame, 3, 1, 0);
    settle(mover);
    settle(stayer);
    EXPECT_EQ(mover.voicesReceived(), 1u);
    EXPECT_EQ(stayer.voicesReceived(), 3u);
}

} // namespace
