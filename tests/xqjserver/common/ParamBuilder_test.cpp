/*
 * Checks the text that ParamBuilder makes of commands, typed parameters and list entries, and that
 * ParamParser reads the same values back. Parameters are appended in call order, nextListEntry()
 * starts the next entry with a bar, and toString() leaves off the blanks and bars at the end that
 * text() still shows.
 */
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamParser.h"

#include <gtest/gtest.h>

using namespace xqj;

TEST(ParamBuilder, BuildsAChannelList)
{
    ParamBuilder b = makeCommand("channellist");
    b.addUInt64("cid", 1);
    b.addString("channel_name", "Default Channel");
    b.nextListEntry();
    b.addUInt64("cid", 2);
    EXPECT_EQ(b.toString(), "channellist cid=1 channel_name=Default\\sChannel|cid=2");
    EXPECT_FALSE(b.hasNoParams());
}

TEST(ParamBuilder, TypedAndRawParameters)
{
    ParamBuilder b;
    b.setCommand("error");
    b.addUInt16("id", 65535);
    b.addUInt("u", 4294967295u);
    b.addInt("n", -5);
    b.addFloat("f", 0.5f);
    b.addString("msg", "a|b c");
    b.addString("empty", "");
    // With false as the last argument the value goes in unescaped, so its blank would part two
    // tokens when parsed.
    b.addParam("raw", "a b", false);
    EXPECT_EQ(b.toString(), "error id=65535 u=4294967295 n=-5 f=0.5000 msg=a\\pb\\sc empty raw=a b");

    // What the builder writes the parser reads back.
    bool ok;
    ParamParser p(b.toString(), ok);
    EXPECT_EQ(p.getValue("msg"), "a|b c");
    EXPECT_EQ(p.getInt("n"), -5);
    EXPECT_FLOAT_EQ(p.getFloat("f"), 0.5f);
}

TEST(ParamBuilder, ListEntriesAndAppendedTexts)
{
    ParamBuilder list;
    for (const char* info : {"clid=3 client_nickname=a", "clid=7 client_nickname=b"})
    {
        list.appendParams(info);
        list.nextListEntry();
    }
    // The loop leaves a bar after the last entry; appending an empty text adds nothing, and
    // toString() drops that bar.
    list.appendParams("");
    EXPECT_EQ(list.toString(), "clid=3 client_nickname=a|clid=7 client_nickname=b");

    ParamBuilder trailing;
    trailing.appendParams("cmd a=1 |");
    EXPECT_EQ(trailing.toString(), "cmd a=1");
    trailing.nextListEntry();
    // A second call in a row does not add a second bar, so no empty entry arises.
    trailing.nextListEntry();
    EXPECT_EQ(trailing.text(), "cmd a=1|");
}

TEST(ParamBuilder, CommandWordAlone)
{
    EXPECT_TRUE(makeCommand("clientinit").hasNoParams());
    EXPECT_EQ(makeCommand("clientinit").text(), "clientinit ");
    EXPECT_EQ(makeCommand("").text(), "");
    ParamBuilder b = makeCommand("old");
    b.addInt("x", 1);
    // Setting a command starts the text afresh: x=1 is gone.
    b.setCommand("new");
    EXPECT_EQ(b.toString(), "new");
}
