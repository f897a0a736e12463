/*
 * Checks the manager's admin client at three levels: against a scripted listener that returns
 * chosen bytes, against the configuration file alone, and against a real host with game servers.
 * The scripted tests fix the request bytes, the text given for each reply code and the choice
 * between asking the host and writing the file. That choice rests on two ports: the file is used
 * as a fallback for server changes only if neither the admin port nor the ping port answers.
 * Results come back through the return value, LastError() and the record passed in, so most tests
 * look at all three. The client reads its ports and local password when it is constructed, which
 * is why the configuration is written first.
 */
#include "zuvserver/manager/ZUVAdminClient.h"

#include "tests/zuvserver/manager/ManagerFixture.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/platform/IniFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <vector>
#include <memory>
#include <string>

using zuv::TIniFile;
using zuv::TPZQData;
using zuv::TZUVAdminClient;
using namespace zuv::test;

namespace
{

// Going through unsigned char keeps bytes above 127 from becoming negative indexes. The byte 0xb0
// gives digits[11] and digits[0], hence "b0".
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A record with each setting filled in, so that a request built from it has no gaps. An empty id
// stands for a server that is not registered, and index is the number of its [ServerN] section.
// The byte comparison further down depends on these exact values, so changing one here breaks it.
std::unique_ptr<TPZQData> Record(const std::string& id, int index = 1)
{
    auto r = std::make_unique<TPZQData>();
    r->SetStringValue("ID", id);
    r->SetIntValue("Index", index);
    r->SetStringValue("Name", "Alpha");
    r->SetStringValue("Host", "alpha.example");
    r->SetStringValue("Password", "pw");
    r->SetIntValue("TCPPort", 7001);
    r->SetIntValue("RelayPort", 7002);
    r->SetIntValue("RelayType", 1);
    r->SetIntValue("MaxConnections", 16);
    r->SetBoolValue("NoPlayerRooms", true);
    r->SetBoolValue("FriendRooms", false);
    r->SetBoolValue("FriendPrivateAccess", true);
    r->SetBoolValue("HidePings", true);
    r->SetStringValue("WelcomeMessage", "Hi");
    r->SetBoolValue("AudioChat", true);
    r->SetIntValue("MaxCodec", 2);
    r->SetIntValue("MaxCodecQuality", 7);
    return r;
}

// A client on a configuration whose admin port is a scripted listener's (or nothing's)
// and whose ping port answers nothing unless a responder is given.
class AdminClientScripted : public ::testing::Test
{
protected:
    // The ports go into Conf before Write() puts them in the file, and the file exists before the
    // client is made. Changing the order would leave the client talking to other ports than the
    // ones given here.
    void MakeClient(uint16_t adminPort, uint16_t pingPort, const std::string& servers = "",
                    int numServers = 0)
    {
        Conf.AdminPort = adminPort;
        Conf.PingPort = pingPort;
        Conf.Write(servers, numServers);
        Client = std::make_unique<TZUVAdminClient>(Conf.ConfFile());
        Client->SetWaits(5000, 5000, 20);
    }
    // The ping port is reserved and nothing answers on it, so the client can learn only from the
    // listener.
    void MakeClientOnListener(const std::string& servers = "", int numServers = 0)
    {
        MakeClient(Listener.Port, ReservedPort(), servers, numServers);
    }

    TManagerConfig Conf;
    TScriptedAdminListener Listener;
    // Declared last and therefore destroyed first, while the listener and the configuration file
    // it refers to still exist.
    std::unique_ptr<TZUVAdminClient> Client;
};

} // namespace

// Ports outside the range give way to the defaults: 0 and 70000 as admin port both become 9660,
// while 70000 and -1 as ping port become 9666. A missing address and "localhost" both end up as
// 127.0.0.1.
TEST(AdminClientCreate, PortsAddressAndLocalPasswordComeFromTheFile)
{
    struct Case
    {
        std::string zuvServer;
        int port, pingPort;
        std::string host;
    } cases[] = {
        {"AdminPort=0\nPingPort=70000\nLocalAddress=localhost\n", 9660, 9666, "127.0.0.1"},
        {"AdminPort=70000\nPingPort=-1\n", 9660, 9666, "127.0.0.1"},
        {"AdminPort=9700\nPingPort=9701\nLocalAddress=10.1.2.3\n", 9700, 9701, "10.1.2.3"},
    };
    for (const Case& c : cases)
    {
        TTempDir dir;
        const std::string file = dir.File("zuvserver.conf");
        // The stream is a temporary and is closed at the end of the statement, so the client below
        // finds the complete text.
        std::ofstream(file) << "[ZUVServer]\n" << c.zuvServer;
        TZUVAdminClient client(file);
        EXPECT_EQ(client.Port(), c.port) << c.zuvServer;
        EXPECT_EQ(client.PingPort(), c.pingPort) << c.zuvServer;
        EXPECT_EQ(client.Host(), c.host) << c.zuvServer;

        // No LocalPassword: one is made and stored at once, and kept from then on.
        const std::string password = TIniFile(file).ReadString("ZUVServer", "LocalPassword", "");
        EXPECT_EQ(password, client.LocalPassword());
        ASSERT_EQ(password.size(), 32u);
        // Accepts 0-9 and A-F only. The casts are needed because the character functions of the C
        // library are undefined for negative char values.
        for (char ch : password)
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) &&
                        !std::islower(static_cast<unsigned char>(ch)));
        // A second client on the same file has to arrive at the same password, which shows that it
        // reads the stored one instead of making another.
        EXPECT_EQ(TZUVAdminClient(file).LocalPassword(), password);
    }
}

TEST_F(AdminClientScripted, ReplyCodesGiveTheirResultAndText)
{
    // Each row is a raw reply with the result and text it must lead to. Code 401 appears twice:
    // with a limit of 512 attached, the number ends up in the message, and without it the reply
    // counts as unreadable. The rows after the unknown code damage a reply in its length, its
    // contents or its size, and all end in the same communication error.
    struct Case
    {
        std::string reply;
        bool ok;
        std::string error;
    } cases[] = {
        {AdminReplyBytes(272, "X"), true, ""},
        {AdminReplyBytes(256, "X"), true, ""},
        {AdminReplyBytes(275, ""), false,
         "Server not added as it failed to start.\nMake sure ports are not in use by another process."},
        {AdminReplyBytes(300, ""), false, "Server not found."},
        {AdminReplyBytes(400, ""), false, "Authentication failed!"},
        {AdminReplyBytes(401, "", LE16(512)), false, "Max connections exceeds server maximum (512)."},
        {AdminReplyBytes(402, ""), false, "Max connections must be set to at least 2."},
        {AdminReplyBytes(403, ""), false, "TCP Port is in use by another server."},
        {AdminReplyBytes(404, ""), false, "Relay port is in use by another server."},
        {AdminReplyBytes(405, "", LE16(32)), false,
         "Max connections exceeds server audio chat maximum (32)."},
        {AdminReplyBytes(500, ""), false, "Unhandled exception occurred!"},
        // Unknown codes and replies that cannot be read whole.
        {AdminReplyBytes(999, ""), false, "Communication error with server!"},
        {AdminReplyBytes(401, ""), false, "Communication error with server!"},         // limit missing
        {AdminReplyBytes(272, "X", "", 1), false, "Communication error with server!"}, // length field too big
        {AdminReplyBytes(272, "X", "", -1), false, "Communication error with server!"},
        {AdminReplyBytes(272, "X", "", 0, true), false, "Communication error with server!"},
        {AdminReplyBytes(272, "X").substr(0, 10), false, "Communication error with server!"},
        {AdminReplyBytes(272, std::string(1100, 'x')), false, "Communication error with server!"},
        {"", false, "Communication error with server!"}, // closed without a byte
    };
    std::string next;
    // The lambda refers to next instead of copying it, so one listener serves the whole table:
    // each pass of the loop only changes what the following request will get.
    Listener.Reply = [&](const std::string&) { return std::optional<std::string>(next); };
    MakeClientOnListener();
    for (const Case& c : cases)
    {
        next = c.reply;
        // A fresh record for each case keeps the effects of one deletion out of the next. The id
        // is not empty, because a server without one is not deleted through the host.
        auto record = Record("X");
        EXPECT_EQ(Client->DeleteServer(*record), c.ok) << Hex(c.reply);
        EXPECT_EQ(Client->LastError(), c.error) << Hex(c.reply);
    }
}

TEST_F(AdminClientScripted, StatusFillsTheRecordAndARefusalShowsItOffline)
{
    // After the id come one byte for the online state and three 16-bit numbers: maximum
    // connections, current connections and game rooms. The checks below expect 16, 3 and 1 from
    // them.
    std::string next = AdminReplyBytes(276, "X", std::string(1, '\1') + LE16(16) + LE16(3) + LE16(1));
    Listener.Reply = [&](const std::string&) { return std::optional<std::string>(next); };
    MakeClientOnListener();
    auto record = Record("X");
    ASSERT_TRUE(Client->GetServerStatus(*record)) << Client->LastError();
    EXPECT_TRUE(record->GetBoolValue("Online"));
    EXPECT_EQ(record->GetIntValue("MaxConnections"), 16);
    EXPECT_EQ(record->GetIntValue("NumConnections"), 3);
    EXPECT_EQ(record->GetIntValue("NumGameRooms"), 1);

    // Only the online byte is present. The record has to keep its earlier state, so a reply must
    // be read to its end before anything from it is stored.
    next = AdminReplyBytes(276, "X", std::string(1, '\1')); // counts missing
    EXPECT_FALSE(Client->GetServerStatus(*record));
    EXPECT_EQ(Client->LastError(), "Communication error with server!");
    EXPECT_TRUE(record->GetBoolValue("Online")) << "an unreadable reply leaves the record alone";

    // A refusal is a readable answer, unlike the cut-off reply above, and does change the record:
    // the server goes offline and the counts fall from 3 and 1 to 0.
    next = AdminReplyBytes(300, "");
    EXPECT_FALSE(Client->GetServerStatus(*record));
    EXPECT_EQ(Client->LastError(), "Server not found.");
    EXPECT_FALSE(record->GetBoolValue("Online"));
    EXPECT_EQ(record->GetIntValue("NumConnections"), 0);
    EXPECT_EQ(record->GetIntValue("NumGameRooms"), 0);
}

TEST_F(AdminClientScripted, RequestsGoOutByteForByte)
{
    std::string next;
    Listener.Reply = [&](const std::string&) { return std::optional<std::string>(next); };
    MakeClientOnListener(GameServerSection(1, "ID-260", "Old", {}), 1);
    // The section with ID-260 gives the update a server that exists in the file, and this copy
    // shows later that the client left that section alone.
    const std::string before = Conf.Text();

    next = AdminReplyBytes(274, "NEW-ID", LE16(3));
    auto added = Record("");
    // Without an index of its own, the record can only get the 3 from the reply, just as its empty
    // ID is replaced by the one the host assigned.
    added->Delete("Index");
    ASSERT_TRUE(Client->AddServer(*added)) << Client->LastError();
    EXPECT_EQ(Client->LastError(), "");
    EXPECT_EQ(added->GetStringValue("ID"), "NEW-ID");
    EXPECT_EQ(added->GetIntValue("Index"), 3);
    EXPECT_TRUE(added->GetBoolValue("Added"));

    next = AdminReplyBytes(273, "ID-260");
    auto updated = Record("ID-260");
    ASSERT_TRUE(Client->UpdateServer(*updated)) << Client->LastError();
    EXPECT_TRUE(updated->GetBoolValue("Updated"));
    EXPECT_EQ(Conf.Text(), before) << "the host writes a confirmed change itself";

    next = AdminReplyBytes(278, "");
    TPZQData log;
    log.SetStringValue("LogPath", "/var/log/zuv");
    log.SetIntValue("LogLevel", 3);
    ASSERT_TRUE(Client->UpdateLogSettings(log)) << Client->LastError();
    // Log settings differ from server changes: the listener writes nothing, so these values can
    // only have been put in the file by the client itself, even though the host confirmed them.
    EXPECT_EQ(TIniFile(Conf.ConfFile()).ReadString("ZUVServer", "LogPath", ""), "/var/log/zuv");
    EXPECT_EQ(TIniFile(Conf.ConfFile()).ReadInteger("ZUVServer", "LogLevel", 0), 3);

    // Made by hand (little-endian fields, NUL-terminated strings, CRC-32 trailer).
    const auto requests = Listener.Requests();
    // The count is asserted first because the three requests are indexed below, in the order in
    // which they were made.
    ASSERT_EQ(requests.size(), 3u);
    // The numbers come from Record(): its TCPPort 7001 is 0x1b59 and goes out low byte first, as
    // 591b. A change in field order, width or termination shows up here even if client and host
    // were changed together and still understood each other.
    EXPECT_EQ(Hex(requests[0]),
              "0501460000000000000000006c6f63616c2d7365637265740000416c70686100616c7068612e6578616d70"
              "6c6500707700591b5a1b01100001000101486900010207e7b06d57");
    EXPECT_EQ(Hex(requests[1]),
              "04014c0000000000000000006c6f63616c2d7365637265740049442d32363000416c70686100616c706861"
              "2e6578616d706c6500707700591b5a1b011000010001014869000102075e15c065");
    EXPECT_EQ(Hex(requests[2]),
              "08012c0000000000000000006c6f63616c2d73656372657400002f7661722f6c6f672f7a7576000393d2"
              "b978");
}

// Values that do not fit are refused before any request is sent or any file is touched. Both ways
// out have to be guarded, since a server change can end up on the wire or in the file.
TEST_F(AdminClientScripted, NothingGoesOutThatTheWireOrTheFileCannotCarry)
{
    MakeClientOnListener(GameServerSection(1, "", "Old", {}), 1);
    const std::string before = Conf.Text();
    struct Case
    {
        std::string key, value, error;
    } cases[] = {
        {"WelcomeMessage", std::string(1100, 'w'), "The server settings are too long to send."},
        {"Name", "two\nlines",
         "A server setting holds a line break, which the configuration file cannot keep."},
        {"Password", std::string("nul\0in", 6),
         "A server setting holds a line break, which the configuration file cannot keep."},
    };
    for (const Case& c : cases)
    {
        // Runs each value through both operations: pass 0 adds a server without an ID, pass 1
        // updates one that has an ID.
        for (int op = 0; op < 2; ++op)
        {
            auto record = Record(op == 0 ? "" : "X");
            record->SetStringValue(c.key, c.value);
            EXPECT_FALSE(op == 0 ? Client->AddServer(*record) : Client->UpdateServer(*record)) << c.key;
            EXPECT_EQ(Client->LastError(), c.error) << c.key;
        }
    }
    EXPECT_TRUE(Listener.Requests().empty());
    EXPECT_EQ(Conf.Text(), before);
}

// A start, a stop or a status request names its server by ID, so without one there is nothing to
// ask the host for. The client refuses on its own, and the listener must not see a single request.
TEST_F(AdminClientScripted, AServerWithoutIDIsNeverAskedFor)
{
    MakeClientOnListener();
    auto record = Record("");
    // Set to true first, so that the check after StartServer() proves that the refusal itself
    // marks the record as offline.
    record->SetBoolValue("Online", true);
    const std::string text =
        "This server is not registered, so ZUV Server cannot start, stop or query it on its own; "
        "reload all servers instead.";
    EXPECT_FALSE(Client->StartServer(*record));
    EXPECT_EQ(Client->LastError(), text);
    EXPECT_FALSE(record->GetBoolValue("Online"));
    EXPECT_FALSE(Client->StopServer(*record));
    EXPECT_EQ(Client->LastError(), text);
    EXPECT_FALSE(Client->GetServerStatus(*record));
    EXPECT_EQ(Client->LastError(), text);
    EXPECT_TRUE(Listener.Requests().empty());
}

TEST_F(AdminClientScripted, AListenerThatNeverAnswersIsWaitedForOnlyAsLongAsSet)
{
    // Returning nothing keeps the connection open without an answer. An empty string would be a
    // different case, a connection closed without a byte, which fails with the communication error
    // instead of the timeout.
    Listener.Reply = [](const std::string&) { return std::nullopt; };
    MakeClientOnListener(GameServerSection(1, "X", "Old", {}), 1);
    // Replaces the longer waits set by MakeClient() to keep the test short. The message counts in
    // whole seconds and shows 1 for these waits, not 0.
    Client->SetWaits(200, 200, 20);
    const std::string before = Conf.Text();
    auto record = Record("X");
    EXPECT_FALSE(Client->ReloadServers());
    EXPECT_EQ(Client->LastError(), "No answer from ZUV Server within 1 seconds.");
    EXPECT_FALSE(Client->UpdateServer(*record));
    EXPECT_EQ(Client->LastError(), "No answer from ZUV Server within 1 seconds.");
    EXPECT_EQ(Conf.Text(), before) << "a host that took the connection is running: no file fallback";
}

TEST_F(AdminClientScripted, WithTheHostDownAddUpdateAndUnregisteredDeleteGoToTheFile)
{
    // Nothing listens on either port, which is how the client recognises that the host is down.
    // Only then may it edit the server sections itself, as no running host could overwrite them or
    // miss the change.
    MakeClient(ReservedPort(), ReservedPort(),
               GameServerSection(1, "REG", "One", {}) + GameServerSection(2, "", "Two", {}), 2);
    const std::string note =
        "Server configuration has been saved directly to the configuration file and will take "
        "effect once the server has been started.";

    // The index 0 is ignored for a new server. The file holds two servers, so the added one
    // becomes number 3, and both the record and NumServers must say so.
    auto added = Record("", 0);
    ASSERT_TRUE(Client->AddServer(*added));
    EXPECT_EQ(Client->LastError(), note);
    EXPECT_TRUE(added->GetBoolValue("Added"));
    EXPECT_EQ(added->GetIntValue("Index"), 3);
    // Made once and used to the end of the test, although the client goes on changing the file.
    // The later checks rely on its reads seeing those changes.
    TIniFile ini(Conf.ConfFile());
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "NumServers", 0), 3);
    EXPECT_EQ(ini.ReadString("Server3", "Name", ""), "Alpha");
    // An ID is assigned by the host, so a server added through the file has none and counts as
    // unregistered until it gets one.
    EXPECT_FALSE(ini.ValueExists("Server3", "ID"));

    auto updated = Record("REG", 1);
    updated->SetStringValue("Name", "One renamed");
    ASSERT_TRUE(Client->UpdateServer(*updated));
    EXPECT_EQ(Client->LastError(), note);
    EXPECT_TRUE(updated->GetBoolValue("Updated"));
    EXPECT_EQ(ini.ReadString("Server1", "Name", ""), "One renamed");
    EXPECT_EQ(ini.ReadString("Server1", "ID", ""), "REG");

    // There are three servers at this point, so number 9 does not exist. The update must fail
    // instead of creating a section that lies beyond NumServers.
    auto missing = Record("", 9);
    EXPECT_FALSE(Client->UpdateServer(*missing));
    EXPECT_EQ(Client->LastError(), "An attempt was made to save server configuration directly to the "
                                   "configuration file, but it failed.");
    EXPECT_FALSE(ini.SectionExists("Server9"));

    // Removes "Two" from place 2. The server added above moves from Server3 to Server2 and
    // NumServers drops from 3 to 2, so the numbering stays without a gap.
    auto unregistered = Record("", 2);
    ASSERT_TRUE(Client->DeleteServer(*unregistered)) << Client->LastError();
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "NumServers", 0), 2);
    EXPECT_EQ(ini.ReadString("Server2", "Name", ""), "Alpha");

    // A registered server is the host's to delete, and so are starts and the status.
    auto registered = Record("REG", 1);
    const std::string unable =
        "Unable to connect to ZUV Server at [127.0.0.1:" + std::to_string(Conf.AdminPort) + "].";
    EXPECT_FALSE(Client->DeleteServer(*registered));
    EXPECT_EQ(Client->LastError(), unable);
    EXPECT_FALSE(Client->StartServer(*registered));
    EXPECT_EQ(Client->LastError(), unable);
    EXPECT_FALSE(Client->PingServer(""));

    // Log settings are kept in the file for the next start.
    TPZQData log;
    log.SetStringValue("LogPath", "");
    log.SetIntValue("LogLevel", 2);
    // Saving to the file counts as full success here: there is no error text, whereas server
    // changes made the same way leave a note in LastError().
    EXPECT_TRUE(Client->UpdateLogSettings(log));
    EXPECT_EQ(Client->LastError(), "");
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "LogLevel", 0), 2);
}

// A closed admin port alone does not prove that the host is down. If the ping is answered, the
// host is running and owns the file, so each change is refused and the records must not be marked
// as done.
TEST_F(AdminClientScripted, WithTheAdminServerClosedButThePingAnsweringNothingIsWritten)
{
    TPingResponder ping;
    MakeClient(ReservedPort(), ping.Port,
               GameServerSection(1, "REG", "One", {}) + GameServerSection(2, "", "Two", {}), 2);
    const std::string before = Conf.Text();
    const std::string notConfirmed =
        "ZUV Server is running but did not confirm the request; the configuration file was left alone.";
    auto added = Record("", 0);
    EXPECT_FALSE(Client->AddServer(*added));
    EXPECT_EQ(Client->LastError(), notConfirmed);
    EXPECT_FALSE(added->GetBoolValue("Added"));
    auto updated = Record("REG", 1);
    EXPECT_FALSE(Client->UpdateServer(*updated));
    EXPECT_EQ(Client->LastError(), notConfirmed);
    // This record has no ID, so the host could not be asked to delete it even if the admin port
    // were open. That is why its message differs from the one for an unconfirmed request.
    auto unregistered = Record("", 2);
    EXPECT_FALSE(Client->DeleteServer(*unregistered));
    EXPECT_EQ(Client->LastError(), "ZUV Server is running: a server that is not registered can only be "
                                   "deleted while ZUV Server is stopped.");
    EXPECT_EQ(Conf.Text(), before);
    EXPECT_TRUE(Client->PingServer(""));
}

TEST(AdminClientFile, DeleteMovesTheSectionsAboveDownInOneWrite)
{
    TManagerConfig conf;
    std::string servers;
    // The third section gets an additional key that the client does not know as a setting. It has
    // to survive the renumbering, which shows that sections are moved as they are and not rebuilt
    // from known settings.
    for (int n = 1; n <= 4; ++n)
        servers += "[Server" + std::to_string(n) + "]\nName=S" + std::to_string(n) +
                   "\nTCPPort=" + std::to_string(7000 + n) + (n == 3 ? "\nExtra=kept\n\n" : "\n\n");
    conf.Write(servers, 4);
    TZUVAdminClient client(conf.ConfFile());
    TPZQData record;
    // The index is the only field the deletion needs. It selects the section to remove, and the
    // sections with higher numbers each move down by one.
    record.SetIntValue("Index", 2);
    ASSERT_TRUE(client.DeleteServerFromConfig(record));
    const std::string head =
        "[ZUVServer]\nPingPort=" + std::to_string(conf.PingPort) +
        "\nAdminPort=" + std::to_string(conf.AdminPort) +
        "\nLocalAddress=127.0.0.1\nLocalPassword=local-secret\nNumServers=3\n\n[AudioChat]\nEnabled=0\n\n";
    // The whole text is compared, so that lost keys, changed blank lines or a leftover Server4
    // would be noticed. S3 becomes Server2 together with its additional key, S4 becomes Server3,
    // and the sections ahead of the servers differ only in NumServers.
    EXPECT_EQ(conf.Text(), head + "[Server1]\nName=S1\nTCPPort=7001\n\n"
                                  "[Server2]\nName=S3\nTCPPort=7003\nExtra=kept\n\n"
                                  "[Server3]\nName=S4\nTCPPort=7004\n");

    // Outside 1..NumServers: nothing is written.
    const std::string before = conf.Text();
    // The 4 was a valid number before the deletion above and is now one too high, as NumServers
    // has become 3.
    for (int index : {0, 4, 5, -1})
    {
        record.SetIntValue("Index", index);
        EXPECT_FALSE(client.DeleteServerFromConfig(record)) << index;
    }
    EXPECT_EQ(conf.Text(), before);
}

TEST(AdminClientFile, ServerListHasAnEntryForEveryNumberEvenWithoutItsSection)
{
    TManagerConfig conf;
    // NumServers says 3 but the second section is absent, and the first has spaces around its
    // values, which are trimmed on reading.
    conf.Write("[Server1]\nID= A1 \nName= First \n\n[Server3]\nName=Third\n\n", 3);
    TZUVAdminClient client(conf.ConfFile());
    auto list = client.GetServerIDs();
    ASSERT_EQ(list->Count(), 3);
    // The gap yields an entry with empty texts instead of being skipped. Otherwise "Third" would
    // move to second place, and an index taken from the list would point to the wrong section.
    const char* expected[][2] = {{"A1", "First"}, {"", ""}, {"", "Third"}};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(list->GetItem(i)->GetIntValue("Index"), i + 1);
        EXPECT_EQ(list->GetItem(i)->GetStringValue("ID"), expected[i][0]);
        EXPECT_EQ(list->GetItem(i)->GetStringValue("Name"), expected[i][1]);
    }
    // Unlike the list, a request for a single server returns null if its section is absent, so
    // callers have to check the result.
    EXPECT_EQ(client.GetServer(2), nullptr);
    // A missing key reads as the host reads it, so saving back changes nothing it runs with.
    auto third = client.GetServer(3);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->GetBoolValue("NoPlayerRooms"));
    EXPECT_EQ(third->GetIntValue("MaxCodec"), 2);
    EXPECT_EQ(third->GetIntValue("MaxCodecQuality"), 7);
    EXPECT_EQ(third->GetIntValue("RelayType"), 1);

    // The same client sees the rewritten file, so the list is read anew on each call and not kept
    // from the first one.
    conf.Write("", 0);
    EXPECT_EQ(client.GetServerIDs()->Count(), 0);
}

TEST(AdminClientFile, SettingsRecordsAndTheStoredTokenGivingWayToNewCredentials)
{
    TManagerConfig conf;
    // The additional text begins inside [ZUVServer], so the first Password belongs to the admin
    // server and the second one, below [Login], to the credentials.
    conf.Write("", 0, "Password=remote\n[Login]\nUsername=old\nPassword=oldpw\nAccessToken=tok\n");
    TZUVAdminClient client(conf.ConfFile());
    TIniFile ini(conf.ConfFile());

    auto login = client.GetZUVCredentials();
    EXPECT_EQ(login->GetStringValue("Username"), "old");
    // With the password empty, the stored token is the only way left to log in, so it has to stay.
    // It is cleared only when both a user name and a password are saved, as the second update
    // shows.
    login->SetStringValue("Password", "");
    ASSERT_TRUE(client.UpdateZUVCredentials(*login));
    EXPECT_EQ(ini.ReadString("Login", "AccessToken", ""), "tok") << "no full credentials: the token stays";
    login->SetStringValue("Username", "new");
    login->SetStringValue("Password", "newpw");
    login->SetBoolValue("RestrictToIP", true);
    ASSERT_TRUE(client.UpdateZUVCredentials(*login));
    EXPECT_EQ(ini.ReadString("Login", "AccessToken", "x"), "");
    EXPECT_EQ(ini.ReadString("Login", "Password", ""), "newpw");
    EXPECT_TRUE(ini.ReadBool("Login", "RestrictToIP", false));

    auto audio = client.GetAudioChatSettings();
    EXPECT_FALSE(audio->GetBoolValue("Enabled"));
    // The file has no audio chat port, so this is the default that the client fills in.
    EXPECT_EQ(audio->GetIntValue("Port"), 9987);
    audio->SetIntValue("Port", 9990);
    ASSERT_TRUE(client.UpdateAudioChatSettings(*audio));
    EXPECT_EQ(ini.ReadInteger("AudioChat", "Port", 0), 9990);

    auto admin = client.GetRemoteAdminServerSettings();
    EXPECT_EQ(admin->GetIntValue("Port"), conf.AdminPort);
    EXPECT_EQ(admin->GetStringValue("Password"), "remote");
    admin->SetIntValue("Port", 9700);
    ASSERT_TRUE(client.UpdateRemoteAdminServerSettings(*admin));
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "AdminPort", 0), 9700);

    auto log = client.GetLogSettings();
    EXPECT_EQ(log->GetStringValue("LogPath"), "");
    EXPECT_EQ(log->GetIntValue("LogLevel"), 1);
}

// The manager writes the host's file while the host is down: a password it writes there makes
// the file owner-only, as the host's own writes do.
TEST(AdminClientFile, APasswordItWritesMakesTheFileOwnerOnly)
{
    struct Case
    {
        const char* what;
        bool localPasswordMissing; // the client makes one at its start
        // Performs the write under test. The first case has nothing left to do here, because
        // constructing the client already stores the new password.
        std::function<bool(TZUVAdminClient&)> write;
    };
    const std::vector<Case> cases = {
        {"a new local password", true, [](TZUVAdminClient&) { return true; }},
        {"the credentials", false,
         [](TZUVAdminClient& c)
         {
             auto r = c.GetZUVCredentials();
             r->SetStringValue("Username", "user");
             r->SetStringValue("Password", "secret");
             return c.UpdateZUVCredentials(*r);
         }},
        {"the remote admin password", false,
         [](TZUVAdminClient& c)
         {
             auto r = c.GetRemoteAdminServerSettings();
             r->SetStringValue("Password", "remote");
             return c.UpdateRemoteAdminServerSettings(*r);
         }},
    };
    for (const Case& c : cases)
    {
        TManagerConfig conf;
        conf.Write("", 0);
        if (c.localPasswordMissing)
        {
            // Has to happen before the client is made, as the constructor is what notices the
            // missing password and creates one.
            ASSERT_TRUE(TIniFile(conf.ConfFile()).DeleteKey("ZUVServer", "LocalPassword"));
        }
        // Starts from a file that everyone may read, so that the owner-only mode can only come
        // from the client's write. It is set after the key was deleted, because that also rewrites
        // the file.
        ASSERT_EQ(::chmod(conf.ConfFile().c_str(), 0644), 0);
        TZUVAdminClient client(conf.ConfFile());
        ASSERT_TRUE(c.write(client)) << c.what;
        struct stat st{};
        ASSERT_EQ(::stat(conf.ConfFile().c_str(), &st), 0);
        // The mask leaves out the file type bits that stat() returns along with the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600U) << c.what;
    }
}

TEST(AdminClientFile, AFileThatCannotBeUsedIsNamedWithTheReason)
{
    TTempDir dir;
    // A missing file is no error as long as its folder exists. The last check below has the folder
    // missing as well, and there the file could not be created.
    EXPECT_EQ(TZUVAdminClient::CheckConfigFileAccess(dir.File("zuvserver.conf")), "")
        << "made on first write";
    std::ofstream(dir.File("zuvserver.conf")) << "[ZUVServer]\n";
    EXPECT_EQ(TZUVAdminClient::CheckConfigFileAccess(dir.File("zuvserver.conf")), "");
    EXPECT_EQ(TZUVAdminClient::CheckConfigFileAccess(dir.Path()), "Is a directory");
    EXPECT_EQ(TZUVAdminClient::CheckConfigFileAccess(dir.File("missing/zuvserver.conf")),
              "No such file or directory");
}

// Against the program's own host with its real game servers.
TEST(AdminClientHost, StartStopStatusAddDeleteAndReloadAgainstTheRealHost)
{
    TManagerConfig conf;
    const TSectionPorts one, two;
    // The first server has an ID and can be controlled one by one, while the second has none. The
    // file must be complete before the host is loaded from it.
    conf.Write(GameServerSection(1, "srv-one", "One", one) + GameServerSection(2, "", "Two", two), 2);
    auto host = LoadRealHost(conf);
    TZUVAdminClient client(conf.ConfFile());
    // Real servers take longer to start, stop and reload than the scripted listener takes to
    // answer, hence the longer waits.
    client.SetWaits(20000, 60000, 100);

    ASSERT_TRUE(client.PingServer(""));
    auto first = client.GetServer(1);
    ASSERT_TRUE(client.GetServerStatus(*first)) << client.LastError();
    EXPECT_TRUE(first->GetBoolValue("Online"));
    EXPECT_EQ(first->GetIntValue("MaxConnections"), 8);

    // An edit not saved yet: the status that confirms the stop and the start leaves it.
    first->SetIntValue("MaxConnections", 12);
    ASSERT_TRUE(client.StopServer(*first)) << client.LastError();
    EXPECT_EQ(client.LastError(), "");
    EXPECT_FALSE(first->GetBoolValue("Online"));
    EXPECT_EQ(first->GetIntValue("MaxConnections"), 12);
    {
        // Someone else takes the server's port meanwhile: the host still answers 271.
        zuv::TTcpServer squatter;
        squatter.SetLocalHost("127.0.0.1");
        squatter.SetLocalPort(std::to_string(one.TCPPort));
        squatter.SetActive(true);
        // If the port had not been taken, the server would start and the failure expected next
        // would say nothing about the client.
        ASSERT_TRUE(squatter.Listening());
        // The reply code alone would look like success. The client must find out from the server's
        // status that it is not online, and report the failure.
        EXPECT_FALSE(client.StartServer(*first));
        EXPECT_EQ(client.LastError(), "Server failed to start.");
        EXPECT_FALSE(first->GetBoolValue("Online"));
    }
    ASSERT_TRUE(client.StartServer(*first)) << client.LastError();
    EXPECT_TRUE(first->GetBoolValue("Online"));
    EXPECT_EQ(first->GetIntValue("MaxConnections"), 12);

    // A separate copy from the file, so that the refused value of 600 does not end up in the
    // record used for the deletion later on.
    auto over = client.GetServer(1);
    over->SetIntValue("MaxConnections", 600);
    EXPECT_FALSE(client.UpdateServer(*over));
    EXPECT_EQ(client.LastError(), "Max connections exceeds server maximum (512).");
    EXPECT_FALSE(over->GetBoolValue("Updated"));

    // The host is up: an unregistered server stays, and the file is the host's.
    auto second = client.GetServer(2);
    EXPECT_FALSE(client.DeleteServer(*second));
    EXPECT_EQ(client.LastError(), "ZUV Server is running: a server that is not registered can only be "
                                  "deleted while ZUV Server is stopped.");

    // Turns a copy of the second server into a new one. Without its ID it counts as unregistered,
    // and it needs ports of its own because the host refuses ports that another server uses.
    auto added = client.GetServer(2);
    added->Delete("ID");
    added->SetIntValue("Index", 0);
    added->SetStringValue("Name", "Three");
    added->SetIntValue("TCPPort", ReservedPort());
    added->SetIntValue("RelayPort", ReservedPort());
    ASSERT_TRUE(client.AddServer(*added)) << client.LastError();
    EXPECT_EQ(client.LastError(), "");
    EXPECT_EQ(added->GetIntValue("Index"), 3);
    EXPECT_EQ(TIniFile(conf.ConfFile()).ReadString("Server3", "Name", ""), "Three");

    ASSERT_TRUE(client.ReloadServers()) << client.LastError();
    // The first server is registered, so the running host deletes it and renumbers the file
    // itself: "Two" moves up from Server2 to Server1.
    ASSERT_TRUE(client.DeleteServer(*first)) << client.LastError();
    EXPECT_EQ(TIniFile(conf.ConfFile()).ReadString("Server1", "Name", ""), "Two");

    TPZQData log;
    log.SetStringValue("LogPath", "");
    log.SetIntValue("LogLevel", 3);
    EXPECT_TRUE(client.UpdateLogSettings(log)) << client.LastError();
    // Read from the running host, which shows that the level took effect at once and was not
    // merely stored for the next start.
    EXPECT_EQ(host->Logger().LogLevel(), 3);
    host->Unload(false);
}
