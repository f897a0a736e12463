#include "zuvserver/manager/ManagerWindowMain.h"

#include "tests/zuvserver/manager/MainFormFixture.h"

#include <QLocalServer>

using namespace zuv;
using namespace zuv::test;

namespace
{

// A second start shows the running window, "--shutdown" closes it.
TEST_F(MainFormTest, SecondStartShowsTheWindowAndShutdownClosesIt)
{
    const std::string name = Fake.File("manager.sock");
    // What a crashed instance leaves: a socket file nobody listens on.
    {
        QLocalServer crashed;
        crashed.setSocketOptions(QLocalServer::UserAccessOption);
        ASSERT_TRUE(crashed.listen(QString::fromStdString(name)));
        crashed.close(); // Qt removes its file here: put one back as a crash would leave it
    }
    std::ofstream(name) << "";
    ASSERT_TRUE(FileExists(name));

    MakeWindow();
    TManagerInstance first(name);
    ASSERT_TRUE(first.Listen([this](const std::string& message) { Window->InstanceMessage(message); }));

    TManagerInstance second(name);
    EXPECT_FALSE(second.Listen({})); // the first one answers
    ASSERT_FALSE(Window->isVisible());
    ASSERT_TRUE(second.Send("0"));
    ASSERT_TRUE(PumpEventsUntil([&] { return Window->isVisible(); }));
    EXPECT_EQ(Closed, 0);

    ASSERT_TRUE(TManagerInstance(name).Send("1"));
    ASSERT_TRUE(PumpEventsUntil([&] { return Closed == 1; }));
    EXPECT_FALSE(Window->isVisible());
}

TEST(ManagerInstance, SendWithoutARunningInstanceFails)
{
    QtTestApp();
    TTempDir dir;
    EXPECT_FALSE(TManagerInstance(dir.File("none.sock")).Send("0"));
}

} // namespace
