#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"

#include <ostream>
#include <string>

// What a client's command budget lets one sender put into a reader's queue, through the real
// server at its default budget (150 points, 5 a second) and on its held clock: a command costs a
// point per 64 bytes of its notice, a text 5 at least.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

// A text as a client writes it: `length` characters, each blank written escaped; every
// `blankEvery`-th character a blank (1: all blanks, 0: none).
std::string budgetText(size_t length, size_t blankEvery)
{
    std::string text;
    for (size_t i = 1; i <= length; ++i)
        text += blankEvery != 0 && i % blankEvery == 0 ? std::string("\\s") : std::string(1, 'a' + i % 26);
    return text;
}

struct BudgetTextTarget
{
    const char* name;
    int targetMode;
    friend void PrintTo(const BudgetTextTarget& target, std::ostream* out) { *out << target.name; }
};

class CommandBudgetBurst : public SendQueueFixture, public testing::WithParamInterface<BudgetTextTarget>
{
protected:
    // Sends the texts at once and awaits their answers; the notices the reader got of those that
    // ran, in bytes, and how many ran.
    struct Burst
    {
        size_t ran = 0;
        size_t refused = 0;
        size_t readerBytes = 0;
    };
    // A text of msg to the reader's channel or to it, as the case sends them.
    static std::string textTo(const VoiceClient& reader, const std::string& msg)
    {
        const std::string target =
            GetParam().targetMode == 1 ? " target=" + std::to_string(reader.clientID()) : std::string();
        return "sendtextmessage targetmode=" + std::to_string(GetParam().targetMode) + target + " msg=" + msg;
    }
    Burst burst(VoiceClient& sender, VoiceClient& reader, const std::string& command, int count)
    {
        const size_t from = mark(sender);
        const size_t readerFrom = mark(reader);
        for (int i = 0; i < count; ++i)
            sender.sendCommand(command + " return_code=b" + std::to_string(i), false, true);
        Burst result;
        EXPECT_TRUE(eventually([&] { return since(sender, from, "error ").size() == size_t(count); }, 60s));
        result.ran = since(sender, from, "error id=0 ").size();
        result.refused = since(sender, from, "error id=524 msg=client\\sis\\sflooding").size();
        const std::string notice =
            "notifytextmessage targetmode=" + std::to_string(GetParam().targetMode) + " ";
        EXPECT_TRUE(eventually([&] { return since(reader, readerFrom, notice).size() == result.ran; }, 20s));
        for (const std::string& text : since(reader, readerFrom, notice))
            result.readerBytes += text.size();
        return result;
    }
};

TEST_P(CommandBudgetBurst, ABurstOfLongTextsPutsAboutABlocksWorthIntoAReaderAndThenItsRate)
{
    VoiceClient& reader = join("Reader", roomy());
    VoiceClient& sender = join("Sender", roomy());
    // 1,024 characters, three in four blanks: some 1,800 bytes a notice, escaped.
    const std::string text = textTo(reader, budgetText(1024, 1).substr(0, 3 * 512) + budgetText(256, 0));
    holdClock();

    // The burst: a block's worth of bytes, about 10 KB, and the rest refused, each answered so.
    const Burst first = burst(sender, reader, text, 148);
    EXPECT_GE(first.readerBytes, 8u * 1024) << "no more refused than the block pays for";
    EXPECT_LE(first.readerBytes, 10u * 1024);
    EXPECT_EQ(first.ran + first.refused, 148u);
    EXPECT_EQ(logLines("sends commands faster than").size(), 1u) << "the first refusal is logged";

    // 10 s on: 5 points a second, 320 bytes, and what the burst left of the block, under a text.
    HeldClock::advanceMs(10'000);
    const Burst after = burst(sender, reader, text, 10);
    EXPECT_GE(after.ran, 1u);
    EXPECT_LE(after.readerBytes, 10u * 320 + 2048);
    EXPECT_TRUE(gaveUp(reader).empty());
}

TEST_P(CommandBudgetBurst, ABurstOfShortTextsPutsAFewIntoAReaderAndThenAboutOneASecond)
{
    VoiceClient& reader = join("Reader", roomy());
    VoiceClient& sender = join("Sender", roomy());
    // 20 characters: a point's worth of bytes, but a text pays the floor of 5.
    const std::string text = textTo(reader, budgetText(20, 6));
    holdClock();

    // The burst: 30 of them, some 6 KB, not 150.
    const Burst first = burst(sender, reader, text, 150);
    EXPECT_GE(first.ran, 28u) << "no more refused than the block pays for";
    EXPECT_LE(first.ran, 30u);
    EXPECT_LE(first.readerBytes, 6u * 1024);

    // 10 s on: about ten, one for each second.
    HeldClock::advanceMs(10'000);
    const Burst after = burst(sender, reader, text, 20);
    EXPECT_GE(after.ran, 10u);
    EXPECT_LE(after.ran, 11u);
    EXPECT_TRUE(gaveUp(reader).empty());
}

INSTANTIATE_TEST_SUITE_P(Target, CommandBudgetBurst,
                         testing::Values(BudgetTextTarget{"Channel", 2}, BudgetTextTarget{"Private", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// An honest chatter's texts, each every so often, blanks escaped as they come; its budget spent
// to the last point before, as a burst of moves may leave it: each text must be paid for by what
// drained since the one before.
struct BudgetChatter
{
    const char* name;
    size_t length;
    size_t blankEvery;
    int targetMode;
    uint64_t everyMs;
    friend void PrintTo(const BudgetChatter& chatter, std::ostream* out) { *out << chatter.name; }
};

class CommandBudgetChatter : public SendQueueFixture, public testing::WithParamInterface<BudgetChatter>
{
protected:
    // A chatter on the held clock, its budget spent to the last point by made-up commands.
    VoiceClient& spentChatter()
    {
        VoiceClient& sender = join("Chatter", roomy());
        holdClock();
        const size_t from = mark(sender);
        for (int i = 0; i < 160; ++i)
            sender.sendCommand("nosuchcommand");
        EXPECT_TRUE(awaitSince(sender, from, "error id=524"));
        EXPECT_TRUE(eventually([&] { return since(sender, from, "error ").size() == 160u; }));
        return sender;
    }
};

TEST_P(CommandBudgetChatter, AnHonestChatterIsNeverRefused)
{
    const BudgetChatter& chatter = GetParam();
    VoiceClient& sender = spentChatter();
    ASSERT_FALSE(HasFailure());

    const std::string text = "sendtextmessage targetmode=" + std::to_string(chatter.targetMode) +
                             " msg=" + budgetText(chatter.length, chatter.blankEvery);
    for (int i = 0; i < 8; ++i)
    {
        HeldClock::advanceMs(chatter.everyMs);
        ASSERT_EQ(call(sender, text), 0) << "text " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CommandBudgetChatter,
                         testing::Values(BudgetChatter{"ThreeHundredCharactersEvery2s", 300, 6, 2, 2000},
                                         BudgetChatter{"ThreeHundredBlanksEvery2s", 300, 1, 2, 2000},
                                         BudgetChatter{"ThousandCharactersEvery10s", 1024, 6, 2, 10'000},
                                         BudgetChatter{"ThousandBlanksEvery10s", 1024, 1, 2, 10'000},
                                         BudgetChatter{"ThousandBlanksToTheServerEvery30s", 1024, 1, 3,
                                                       30'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The three together, within what the rate pays for: a text every 2 s in the channel, 300
// characters or, every fifth, 1,024, and a short one to the whole server every 30 s; 134 of
// the 150 points that 30 s drain.
TEST_F(CommandBudgetChatter, TheHonestChattersPatternsTogetherAreNeverRefused)
{
    VoiceClient& sender = spentChatter();
    ASSERT_FALSE(HasFailure());

    const std::string toChannel = "sendtextmessage targetmode=2 msg=";
    const std::string toServer = "sendtextmessage targetmode=3 msg=";
    for (int tick = 1; tick <= 30; ++tick)
    {
        HeldClock::advanceMs(2000);
        ASSERT_EQ(call(sender, toChannel + budgetText(tick % 5 == 0 ? 1024 : 300, 6)), 0) << "tick " << tick;
        if (tick % 15 == 0)
        {
            ASSERT_EQ(call(sender, toServer + budgetText(20, 6)), 0) << "tick " << tick;
        }
    }
}

} // namespace
