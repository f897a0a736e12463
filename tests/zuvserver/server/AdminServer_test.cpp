/*
 * Tests the admin server mostly over real TCP connections to a host loaded from a generated
 * configuration. A request is a frame of header, password, server ID, optional fields and CRC; the
 * tests compare the reply's code and fields, then look at the configuration file, the log and the
 * fake servers for the effects. Ports are reserved before the configuration is written, and the
 * host loads it before a request is sent. Where the ready-made client is too well behaved, tests
 * build frames or sockets by hand, or call the request handler directly.
 */
#include "tests/zuvserver/server/HostFixture.h"

#include "tests/support/SlowPeers.h"

#include "zuvserver/platform/IniFile.h"
#include "zuvserver/server/AdminServer.h"

#include "zuvserver/foundation/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuv::test {
namespace {

constexpr const char* Local = THostFixture::LocalPassword;
constexpr const char* Remote = THostFixture::RemotePassword;

// Joins two little-endian bytes: 0x2C, 0x01 gives 300. The shift binds tighter than the |, and
// at() throws if the reply is shorter than expected.
uint16_t Word(const TAdminReply& r, size_t at) { return static_cast<uint16_t>(r.Fields.at(at) | r.Fields.at(at + 1) << 8); }

// Three loaded servers (srv-a, srv-b, srv-c in sections 1 to 3), each with 10 connections.
class AdminServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i)
            Ports[i] = ReservedPort();
        // Three servers of 10 connections make the total of 30 that later tests calculate from.
        // Those tests also rely on Ports[i] + 1 being the relay port of a section.
        F.WriteConfig(THostFixture::ServerSection(1, Ports[0], 10, "ID=srv-a\r\n") +
                          THostFixture::ServerSection(2, Ports[1], 10, "ID=srv-b\r\n") +
                          THostFixture::ServerSection(3, Ports[2], 10, "ID=srv-c\r\n"),
                      3);
        ASSERT_TRUE(F.MakeHost().Load(false));
        Ini = std::make_unique<TIniFile>(F.ConfFile());
    }

    // Opens a connection for this one request and closes it on return. Tests that need several
    // requests on one connection create their own client.
    std::optional<TAdminReply> Request(int16_t id, const std::string& serverId,
                                       const std::function<void(TPZQBuffer&)>& fields = {},
                                       const std::string& password = Local)
    {
        TAdminTestClient client(F.AdminPort);
        return client.Request(id, password, serverId, fields);
    }

    THostFixture F;
    uint16_t Ports[3]{};
    std::unique_ptr<TIniFile> Ini;
};

TEST_F(AdminServerTest, AuthenticationByPasswordAndAddress)
{
    const auto local = Request(262, "srv-a", {}, Local);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->Code, 276);
    EXPECT_TRUE(F.WaitForLog("LOCAL ADMIN: Requesting status of server #1..."));

    // The remote password is accepted from this machine too; the log wording follows the password
    // that matched, not the address alone.
    const auto remote = Request(262, "srv-a", {}, Remote);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->Code, 276);
    EXPECT_TRUE(F.WaitForLog("REMOTE ADMIN: Requesting status of server #1..."));

    const auto wrong = Request(262, "srv-a", {}, "guess");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->Code, 400);
    // A refused request does not get its server ID echoed, although it named an existing server.
    EXPECT_EQ(wrong->ServerId, "");
    EXPECT_TRUE(F.WaitForLog("ADMIN: Authentication failed!"));
    // Searched only after the failure line has arrived, so the log already covers the attempts
    // above.
    EXPECT_EQ(F.LogText().find(Local), std::string::npos) << "a password reached the log";
}

// Only the whole password, byte for byte, authenticates: none of its near misses does.
TEST_F(AdminServerTest, NearMissesOfEitherPasswordAreRefused)
{
    for (const std::string password : {Local, Remote})
    {
        std::string otherCase = password;
        // Going through unsigned char matters because toupper is undefined for negative values
        // other than EOF.
        std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // The last row is the control: the same request with the exact password succeeds, so the
        // refusals before it come from the password and nothing else in the frame.
        const struct
        {
            const char* what;
            std::string given;
            int code;
        } cases[] = {
            {"empty", "", 400},
            {"a prefix", password.substr(0, 3), 400},
            {"a character more", password + "x", 400},
            {"twice", password + password, 400},
            {"another case", otherCase, 400},
            {"the password", password, 276},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(password + ": " + c.what);
            const auto reply = Request(262, "srv-a", {}, c.given);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Code, c.code);
        }
    }
}

TEST_F(AdminServerTest, LocalPasswordFromAnotherAddressIsRefused)
{
    // Listen on every address so that a connection can come from 127.0.0.2.
    F.Host->Unload(false);
    Ini->WriteString("ZUVServer", "LocalAddress", "");
    ASSERT_TRUE(F.Host->Load(false));
    // The platform's client cannot choose its source address: bind by hand.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The source port stays 0, which lets the system choose a free one; only the address is fixed.
    // The destination is a copy with the admin port filled in, so both ends use 127.0.0.2.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to = from;
    to.sin_port = htons(F.AdminPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto send = [&](const std::string& password) {
        TPZQSocketBuffer buf(nullptr, 2, 1024);
        TPZQPacketHeader h;
        h.MessageId = 262;
        buf.WriteHeader(h);
        buf.WriteAnsiString(password);
        buf.WriteAnsiString("srv-a");
        const uint16_t size = static_cast<uint16_t>(buf.Size() + 4);
        // The length field at offset 2 counts the 4 CRC bytes that are not written yet. It has to
        // be set before the CRC is calculated, because the CRC covers it.
        PutLE16(buf.Buffer() + 2, size);
        const uint32_t crc = CRC32(buf.Buffer(), buf.Size());
        buf.WriteUInt32(crc);
        if (::send(fd, buf.Buffer(), buf.Size(), 0) != buf.Size())
            return -1;
        uint8_t in[64];
        pollfd p{fd, POLLIN, 0};
        // Fewer than 12 bytes would not hold a whole reply header; -1 cannot be mistaken for a
        // reply code.
        if (::poll(&p, 1, 5000) != 1 || ::recv(fd, in, sizeof in, 0) < 12)
            return -1;
        return static_cast<int>(GetLE16(in));
    };
    EXPECT_EQ(send(Local), 400);
    // Sent on the same socket, so this also shows that a refused password leaves the connection
    // open, and that the address alone is no reason for refusal.
    EXPECT_EQ(send(Remote), 276);
    ::close(fd);
}

TEST_F(AdminServerTest, StatusStartStopAndUnknownServers)
{
    F.Server(2)->Connections = 5;
    F.Server(2)->Networks = 2;
    auto status = Request(262, "srv-b");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 276);
    EXPECT_EQ(status->ServerId, "srv-b");
    // One byte tells whether the server runs, then three words follow at offsets 1, 3 and 5: the
    // connection limit, the current connections and the networks. That is 1 + 3 * 2 = 7 bytes.
    ASSERT_EQ(status->Fields.size(), 7u);
    EXPECT_EQ(status->Fields[0], 1);
    EXPECT_EQ(Word(*status, 1), 10);
    EXPECT_EQ(Word(*status, 3), 5);
    EXPECT_EQ(Word(*status, 5), 2);

    EXPECT_EQ(Request(258, "srv-b")->Code, 270);
    EXPECT_TRUE(F.Server(2)->Stopped());
    // Stopping a stopped server gets the same reply code as the first stop; only the log line
    // shows the difference.
    EXPECT_EQ(Request(258, "srv-b")->Code, 270);
    EXPECT_TRUE(F.WaitForLog("Server #2 is already stopped."));
    EXPECT_EQ(Request(262, "srv-b")->Fields.at(0), 0);
    F.Server(2)->FailStart = true;
    EXPECT_EQ(Request(257, "srv-b")->Code, 271) << "answered 271 whether or not it started";
    EXPECT_TRUE(F.WaitForLog("Server #2 failed to start!"));
    F.Server(2)->FailStart = false;
    EXPECT_EQ(Request(257, "srv-b")->Code, 271);
    EXPECT_FALSE(F.Server(2)->Stopped());

    // These requests act on an existing server, so an unknown ID must give 300. Adding (261) is
    // left out because it names no server.
    for (int16_t id : {257, 258, 259, 260, 262})
    {
        const auto r = Request(id, "nobody");
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->Code, 300) << id;
    }
    // An unknown request for an existing server is answered too.
    EXPECT_EQ(Request(299, "srv-a")->Code, 300);
}

TEST_F(AdminServerTest, UpdateChecksPortsAndLimitsThenSavesForTheNextStart)
{
    TServerRecord rec;
    // Starts from a record that would be accepted, with srv-a's own ports, so each case below is
    // refused for the one field it changes.
    rec.TCPPort = static_cast<uint16_t>(Ports[0]);
    rec.RelayPort = static_cast<uint16_t>(Ports[0] + 1);
    rec.MaxConnections = 20;
    rec.Name = "Renamed";
    struct
    {
        const char* what;
        std::function<void(TServerRecord&)> change;
        int code;
        int word; // -1: no field
    } const cases[] = {
        {"TCP port of srv-b", [&](TServerRecord& r) { r.TCPPort = static_cast<uint16_t>(Ports[1]); }, 403, -1},
        {"relay port of srv-c", [&](TServerRecord& r) { r.RelayPort = static_cast<uint16_t>(Ports[2] + 1); }, 404, -1},
        {"above the total", [](TServerRecord& r) { r.MaxConnections = 500; }, 401, 512},
        {"below 2", [](TServerRecord& r) { r.MaxConnections = 1; }, 402, -1},
        {"TCP port 0", [](TServerRecord& r) { r.TCPPort = 0; }, 403, -1},
        {"relay port 0", [](TServerRecord& r) { r.RelayPort = 0; }, 404, -1},
    };
    for (const auto& c : cases)
    {
        // A fresh copy per case keeps one bad value from carrying over into the next.
        TServerRecord bad = rec;
        c.change(bad);
        const auto r = Request(260, "srv-a", [&](TPZQBuffer& b) { bad.Write(b); });
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->Code, c.code) << c.what;
        EXPECT_EQ(r->ServerId, "srv-a") << c.what;
        // Only the 401 reply carries a word. With 500 for srv-a the three servers would need 500 +
        // 10 + 10 = 520 connections, above the 512 sent back.
        if (c.word >= 0)
        {
            EXPECT_EQ(Word(*r, 0), c.word) << c.what;
        }
        // The name from the loaded configuration is still there, so a refused update wrote nothing
        // of the record's name.
        EXPECT_EQ(Ini->ReadString("Server1", "Name", ""), "S1") << c.what;
    }

    // Its own ports are no clash; audio chat is asked for while the host has it off.
    rec.AudioChat = true;
    const auto ok = Request(260, "srv-a", [&](TPZQBuffer& b) { rec.Write(b); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Code, 273);
    // The total swaps srv-a's old limit for the new one: 30 - 10 + 20 = 40. Audio chat stays 0 on
    // both sides because the host has it off.
    EXPECT_TRUE(F.WaitForLog("Max connections updated: Server [30 => 40], Audio Chat [0 => 0]"));
    EXPECT_EQ(Ini->ReadString("Server1", "Name", ""), "Renamed");
    EXPECT_EQ(Ini->ReadInteger("Server1", "MaxConnections", 0), 20);
    EXPECT_TRUE(Ini->ReadBool("Server1", "AudioChat", false)) << "the server's own choice is kept";
    auto server = F.Server(1);
    EXPECT_EQ(server->MaxConnections(), 10) << "the running server keeps its settings";
    EXPECT_TRUE(server->ReloadConfig());

    // Stopping and starting is what brings the saved section into the running server: its limit
    // goes from 10 to 20 and its name changes only now.
    EXPECT_EQ(Request(258, "srv-a")->Code, 270);
    EXPECT_EQ(Request(257, "srv-a")->Code, 271);
    EXPECT_EQ(server->Updates, 1);
    EXPECT_EQ(server->MaxConnections(), 20);
    EXPECT_EQ(server->Name(), "Renamed");
}

TEST_F(AdminServerTest, AddWritesTheNextSectionAndDeleteRenumbers)
{
    // Only the ports are set. The rest are the record's defaults, among them 8 connections, which
    // is why the total checked below is 30 + 8 = 38.
    TServerRecord rec;
    rec.TCPPort = ReservedPort();
    rec.RelayPort = ReservedPort();
    auto added = Request(261, "", [&](TPZQBuffer& b) { rec.Write(b); });
    ASSERT_TRUE(added);
    EXPECT_EQ(added->Code, 274);
    // The new ID is made from the TCP port, so port 7101 would give srv-7101; the word in the
    // reply is the number of the new section.
    EXPECT_EQ(added->ServerId, "srv-" + std::to_string(rec.TCPPort));
    EXPECT_EQ(Word(*added, 0), 4);
    EXPECT_EQ(Ini->ReadInteger("ZUVServer", "NumServers", 0), 4);
    EXPECT_EQ(Ini->ReadString("Server4", "ID", ""), added->ServerId);
    EXPECT_EQ(Ini->ReadString("Server4", "RelayType", ""), "ipx");
    EXPECT_TRUE(F.WaitForLog("Server #4 has been added successfully!"));
    EXPECT_EQ(F.Host->MaxConnections(), 38);

    // Makes the fake server on this port fail to start. The add must then answer 275 and leave no
    // fifth section behind.
    F.FailPorts.insert(rec.TCPPort + 1);
    TServerRecord failing = rec;
    failing.TCPPort = static_cast<uint16_t>(rec.TCPPort + 1);
    failing.RelayPort = static_cast<uint16_t>(rec.RelayPort + 1);
    EXPECT_EQ(Request(261, "", [&](TPZQBuffer& b) { failing.Write(b); })->Code, 275);
    EXPECT_FALSE(Ini->SectionExists("Server5"));

    // Delete from the middle, remotely: sections move down, the registration stays.
    const auto b = F.Server(2);
    const auto c = F.Server(3);
    const auto sectionThree = Ini->ReadSectionValues("Server3");
    EXPECT_EQ(Request(259, "srv-b", {}, Remote)->Code, 272);
    EXPECT_FALSE(b->Unregistered);
    EXPECT_TRUE(b->Stopped());
    EXPECT_EQ(Ini->ReadInteger("ZUVServer", "NumServers", 0), 3);
    // The whole former section 3 must now be section 2, and the added section 4 becomes 3. The
    // total drops by srv-b's share: 38 - 10 = 28.
    EXPECT_EQ(Ini->ReadSectionValues("Server2"), sectionThree);
    EXPECT_EQ(Ini->ReadString("Server3", "ID", ""), added->ServerId);
    EXPECT_FALSE(Ini->SectionExists("Server4"));
    EXPECT_EQ(c->ServerIndex(), 2);
    EXPECT_TRUE(F.WaitForLog("Server #3 is now Server #2"));
    EXPECT_EQ(F.Host->MaxConnections(), 28);

    // A local delete also removes the registration.
    EXPECT_EQ(Request(259, "srv-c")->Code, 272);
    EXPECT_TRUE(c->Unregistered);
}

// Every field of the record lands under its own key: an add writes the whole section
// with its ID, each update rewrites it in place.
TEST_F(AdminServerTest, AddAndUpdateSaveEveryRecordFieldUnderItsKey)
{
    const int port = 7101; // the fake servers bind nothing
    const std::string id = "srv-7101";
    const auto added =
        Request(261, "", [&](TPZQBuffer& b) { RecordOf(DistinctServerConfig(port, 0)).Write(b); });
    ASSERT_TRUE(added);
    ASSERT_EQ(added->Code, 274);
    ASSERT_EQ(added->ServerId, id);
    // The section is compared as a whole text, so a missing, extra or misplaced key fails as well
    // as a wrong value.
    EXPECT_EQ(SectionText(ReadFileBytes(F.ConfFile()).value_or(""), "Server4"),
              GoldenServerSection(4, id, DistinctServerConfig(port, 0)));

    // Variant 0 was written by the add. A field that an update left out would keep its previous
    // value and show wherever the variants differ.
    for (int variant : {1, 2})
    {
        const TServerConfig config = DistinctServerConfig(port, variant);
        const auto updated = Request(260, id, [&](TPZQBuffer& b) { RecordOf(config).Write(b); });
        ASSERT_TRUE(updated);
        EXPECT_EQ(updated->Code, 273) << variant;
        EXPECT_EQ(SectionText(ReadFileBytes(F.ConfFile()).value_or(""), "Server4"),
                  GoldenServerSection(4, id, config))
            << variant;
    }
}

TEST_F(AdminServerTest, RecordsTheFileCannotKeepChangeNothing)
{
    // The raw bytes are kept rather than single keys, so a partial write anywhere in the file
    // would be noticed.
    const std::string before = ReadFileBytes(F.ConfFile()).value_or("");
    struct
    {
        const char* what;
        std::function<void(TServerRecord&)> change;
    } const cases[] = {
        {"a CR in the host", [](TServerRecord& r) { r.Host = "S\rS"; }},
        {"a LF in the name", [](TServerRecord& r) { r.Name = "a\nb"; }},
        {"a LF in the password", [](TServerRecord& r) { r.Password = "p\nw"; }},
        {"a line break inside the welcome", [](TServerRecord& r) { r.WelcomeMessage = "one\r\ntwo"; }},
    };
    for (const auto& c : cases)
    {
        TServerRecord rec;
        rec.TCPPort = ReservedPort();
        rec.RelayPort = ReservedPort();
        c.change(rec);
        EXPECT_EQ(Request(261, "", [&](TPZQBuffer& b) { rec.Write(b); })->Code, 500) << c.what;
        // For the update the record takes srv-a's own ports and a valid limit; otherwise a port
        // clash could refuse it before its text is looked at.
        rec.TCPPort = static_cast<uint16_t>(Ports[0]);
        rec.RelayPort = static_cast<uint16_t>(Ports[0] + 1);
        rec.MaxConnections = 20;
        EXPECT_EQ(Request(260, "srv-a", [&](TPZQBuffer& b) { rec.Write(b); })->Code, 500) << c.what;
        // Three servers and 3 * 10 connections: neither request may leave a server or a changed
        // limit in memory, even though the file is unchanged.
        EXPECT_EQ(F.Host->Count(), 3) << c.what;
        EXPECT_EQ(F.Host->MaxConnections(), 30) << c.what;
        EXPECT_EQ(ReadFileBytes(F.ConfFile()).value_or(""), before) << c.what;
    }
}

TEST_F(AdminServerTest, AddNeverOverwritesASectionThatWasNotLoaded)
{
    // Section 4 is skipped at load (no ports) but must survive an add and a delete.
    F.Host->Unload(false);
    Ini->WriteInteger("ZUVServer", "NumServers", 4);
    Ini->WriteString("Server4", "Name", "Kept");
    ASSERT_TRUE(F.Host->Load(false));
    ASSERT_EQ(F.Host->Count(), 3);

    TServerRecord rec;
    rec.TCPPort = ReservedPort();
    rec.RelayPort = ReservedPort();
    const auto added = Request(261, "", [&](TPZQBuffer& b) { rec.Write(b); });
    ASSERT_TRUE(added);
    // The new number follows the configured count of 4, not the 3 loaded servers; counting the
    // loaded ones would have picked 4 and overwritten the kept section.
    EXPECT_EQ(Word(*added, 0), 5);
    EXPECT_EQ(Ini->ReadString("Server4", "Name", ""), "Kept");
    EXPECT_EQ(Ini->ReadString("Server5", "Name", ""), "New");

    // Deleting the first section moves the unloaded one along with the others: 4 becomes 3 and 5
    // becomes 4. The added server's index has to follow its section to 4.
    EXPECT_EQ(Request(259, "srv-a")->Code, 272);
    EXPECT_EQ(Ini->ReadString("Server3", "Name", ""), "Kept");
    EXPECT_EQ(Ini->ReadString("Server4", "Name", ""), "New");
    EXPECT_EQ(F.Host->GetServer(added->ServerId)->ServerIndex(), 4);
    EXPECT_EQ(Ini->ReadInteger("ZUVServer", "NumServers", 0), 4);
}

TEST_F(AdminServerTest, ReloadAndLogSettingsKeepTheConnection)
{
    TAdminTestClient client(F.AdminPort);
    // Fetched before the reload, so that the old server can be seen stopped and told apart from
    // its replacement.
    const auto before = F.Server(1);
    const auto reload = client.Request(263, Local, "");
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->Code, 277);
    EXPECT_TRUE(before->Stopped());
    ASSERT_NE(F.Server(1), nullptr);
    EXPECT_NE(F.Server(1), before);
    EXPECT_EQ(F.Host->Count(), 3);
    EXPECT_TRUE(F.WaitForLog("ADMIN: Reload complete."));

    // The same connection carries the next request.
    const std::string newLog = F.Dir.File("newlog");
    const auto logSettings = client.Request(264, Local, "", [&](TPZQBuffer& b) {
        // The spaces are there to be trimmed, and the stored path gains a closing slash.
        b.WriteAnsiString(" " + newLog + " ");
        b.WriteInt8(3);
    });
    ASSERT_TRUE(logSettings);
    EXPECT_EQ(logSettings->Code, 278);
    EXPECT_EQ(F.Host->Logger().FilePath(), newLog + "/");
    EXPECT_EQ(F.Host->Logger().LogLevel(), llDebug);
    EXPECT_TRUE(WaitUntil([&] {
        return ReadFileBytes(newLog + "/zuvserver.log").value_or("").find("Log settings updated.") != std::string::npos;
    }));
    // Empty: back to the configuration folder's log folder.
    ASSERT_EQ(client.Request(264, Local, "", [](TPZQBuffer& b) {
        b.WriteAnsiString("");
        b.WriteInt8(1);
    })->Code, 278);
    EXPECT_EQ(F.Host->Logger().FilePath(), F.Dir.Path() + "/log/");

    // Levels beyond None and Debug are held to them: a negative one would silence even
    // the lines that None keeps.
    for (const auto& [sent, kept] : {std::pair{-5, llNone}, std::pair{100, llDebug}})
    {
        ASSERT_EQ(client.Request(264, Local, "", [&](TPZQBuffer& b) {
            b.WriteAnsiString("");
            // Both values fit into a signed byte, so the server receives -5 and 100 as they are
            // and has to limit them itself.
            b.WriteInt8(static_cast<int8_t>(sent));
        })->Code, 278);
        EXPECT_EQ(F.Host->Logger().LogLevel(), kept) << sent;
        EXPECT_TRUE(F.WaitForLog("New log level: " + std::to_string(kept))) << sent;
    }
}

// The bytes of a framed request, with its length field set to lengthField (-1: the
// true length) and a CRC trailer over everything before it.
std::string RawRequest(int16_t id, const std::string& body, int lengthField = -1)
{
    // Twelve zero bytes form the header; only the ID at offset 0 and the length at offset 2 are
    // filled in.
    std::string out(12, '\0');
    out += body;
    const auto* start = reinterpret_cast<uint8_t*>(out.data());
    PutLE16(const_cast<uint8_t*>(start), static_cast<uint16_t>(id));
    // The 4 added are the trailer, which is not part of out yet. A body of 12 bytes gives 12 + 12
    // + 4 = 28.
    PutLE16(const_cast<uint8_t*>(start) + 2, static_cast<uint16_t>(lengthField < 0 ? out.size() + 4 : lengthField));
    uint8_t crc[4];
    PutLE32(crc, CRC32(out.data(), out.size()));
    return out.append(reinterpret_cast<const char*>(crc), 4);
}

TEST_F(AdminServerTest, OneRequestsBytesGiveOneFramedReplyOrNone)
{
    // Calls the handler without a socket: the bytes of one request go in and the reply's bytes
    // come back, an empty string meaning that no reply is sent.
    TAdminServer& admin = *F.Host->AdminServer();
    auto handle = [&](const std::string& bytes) {
        return admin.HandleRequest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "127.0.0.1");
    };
    const std::string status = RawRequest(262, std::string(Local) + '\0' + "srv-b" + '\0');
    const std::string reply = handle(status);
    // A header of 12 and a trailer of 4 are the least a frame can have; the reads below depend on
    // it.
    ASSERT_GE(reply.size(), 16u);
    const auto* r = reinterpret_cast<const uint8_t*>(reply.data());
    EXPECT_EQ(GetLE16(r), 276);
    EXPECT_EQ(GetLE16(r + 2), reply.size());
    EXPECT_EQ(GetLE32(r + reply.size() - 4), CRC32(r, reply.size() - 4));
    EXPECT_EQ(reply.substr(12, 6), std::string("srv-b") + '\0');

    std::string badCrc = status;
    badCrc.back() ^= 1;
    // The length and CRC of this frame are correct, so its size is the only ground for dropping
    // it.
    const std::string tooLong = RawRequest(262, std::string(Local) + '\0' + std::string(1100, 'x') + '\0');
    struct
    {
        const char* what;
        std::string bytes;
    } const dropped[] = {
        {"no bytes", ""},
        {"part of a header", status.substr(0, 7)},
        {"a length field of 0", RawRequest(262, "", 0).substr(0, 12)},
        // Whole by their length fields, yet too short for a header and a trailer.
        {"a length field of 8", RawRequest(262, "", 8).substr(0, 8)},
        {"a length field of 15", [] {
             // Eleven bytes plus a newly calculated CRC make exactly the 15 that the length field
             // states. With length and CRC both right, only the minimum of 16 can reject the
             // frame.
             std::string b = RawRequest(262, "", 15).substr(0, 11);
             uint8_t crc[4];
             PutLE32(crc, CRC32(b.data(), b.size()));
             return b.append(reinterpret_cast<const char*>(crc), 4);
         }()},
        {"a length field that differs", RawRequest(262, std::string(Local) + '\0', 40)},
        {"a bad CRC", badCrc},
        {"beyond the largest request", tooLong},
    };
    for (const auto& d : dropped)
        EXPECT_EQ(handle(d.bytes), "") << d.what;
}

TEST_F(AdminServerTest, BadFramesIdleAndSurplusConnectionsAreClosed)
{
    F.Host->Logger().SetLogLevel(llDebug);
    TAdminTestClient badCrc(F.AdminPort);
    TPZQSocketBuffer frame(nullptr, 2, 64);
    TPZQPacketHeader h;
    h.MessageId = 262;
    frame.WriteHeader(h);
    frame.WriteAnsiString(Local);
    frame.WriteAnsiString("srv-a");
    std::vector<uint8_t> bytes(frame.Buffer(), frame.Buffer() + frame.Size());
    // Patching the low byte is enough while the frame stays below 256 bytes. The length is right,
    // which leaves the made-up trailer as the reason to close.
    bytes[2] = static_cast<uint8_t>(bytes.size() + 4);
    bytes.insert(bytes.end(), {1, 2, 3, 4});
    ASSERT_TRUE(badCrc.SendRaw(bytes));
    EXPECT_TRUE(badCrc.WaitClosed(5000));

    // A request that never completes is given up after the read time-out.
    TAdminTestClient partial(F.AdminPort);
    // 6, 1 is 262 in little-endian order and 40, 0 the announced length, so 35 of the 40 bytes
    // never come.
    ASSERT_TRUE(partial.SendRaw({6, 1, 40, 0, 0}));
    EXPECT_TRUE(partial.WaitClosed(10000));
    EXPECT_TRUE(F.WaitForLog("[ERROR] Packet size < header size, bytes read=[5]"));

    // Silent from the start: the short limit; silent after a request: the long one.
    F.Host->AdminServer()->SetFirstRequestTimeoutMs(300);
    TAdminTestClient silent(F.AdminPort);
    EXPECT_TRUE(silent.WaitClosed(5000));
    EXPECT_TRUE(F.WaitForLog("sent no request in 0 seconds: closing it."));
    // Raised again so that the next client can only run into the idle limit, which applies once it
    // has made a request.
    F.Host->AdminServer()->SetFirstRequestTimeoutMs(60000);
    F.Host->AdminServer()->SetIdleTimeoutMs(300);
    TAdminTestClient idle(F.AdminPort);
    ASSERT_EQ(idle.Request(262, Local, "srv-a")->Code, 276);
    EXPECT_TRUE(idle.WaitClosed(5000));
    EXPECT_TRUE(F.WaitForLog("idle for 0 seconds: closing it."));

    // At the limit a new connection closes the one idle the longest.
    F.Host->AdminServer()->SetIdleTimeoutMs(30000);
    std::vector<std::unique_ptr<TAdminTestClient>> flood;
    for (int i = 0; i < TAdminServer::MaxConnections; ++i)
        flood.push_back(std::make_unique<TAdminTestClient>(F.AdminPort));
    // A connect can succeed before the server has accepted the connection, so the count is
    // awaited, not assumed.
    ASSERT_TRUE(WaitUntil([&] { return F.Host->AdminServer()->ConnectionCount() == 64; }));
    // The first of them has been busy since; the second has waited longest.
    ASSERT_EQ(flood.front()->Request(262, Local, "srv-a")->Code, 276);
    TAdminTestClient newcomer(F.AdminPort);
    EXPECT_TRUE(flood[1]->WaitClosed(5000));
    EXPECT_TRUE(F.WaitForLog("idle seconds: room for a new connection."));
    EXPECT_EQ(newcomer.Request(262, Local, "srv-a")->Code, 276);
    EXPECT_EQ(flood.front()->Request(262, Local, "srv-a")->Code, 276);
    EXPECT_EQ(flood.back()->Request(262, Local, "srv-a")->Code, 276);
    // One connection was closed and one took its place, so the count is back at the limit of 64.
    EXPECT_EQ(F.Host->AdminServer()->ConnectionCount(), 64u);
}

// The requests of the slow and silent peers below would each hold a thread that
// waited for their rest; a manager's request must be answered at once all the same.
TEST_F(AdminServerTest, SlowAndPartialRequestsNeverHoldUpAManager)
{
    const std::string status = RawRequest(262, std::string(Local) + '\0' + "srv-a" + '\0');
    const std::vector<uint8_t> request(status.begin(), status.end());
    TSlowPeers partial(F.AdminPort);
    // With the 20 below, 70 peers come to a server that holds 64 connections, so it has to make
    // room as well as cope with unfinished requests.
    ASSERT_TRUE(partial.Open(50));
    partial.SendToAll({request.begin(), request.begin() + 5});
    TSlowPeers trickling(F.AdminPort);
    ASSERT_TRUE(trickling.Open(20));
    trickling.Trickle(request, 1000);

    for (int i = 0; i < 3; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = Request(262, "srv-a");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Code, 276);
        // Measured three times while the slow peers are still there; one that held up the server
        // would push the reply past the second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << i;
    }
}

TEST_F(AdminServerTest, APeerThatDoesNotReadItsRepliesIsDroppedAndHoldsUpNoOne)
{
    // Requests in a stream and never a reply read: a server that waited for room to
    // send would stall here for good.
    F.Host->Logger().SetLogLevel(llDebug);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small receive buffer, set before connecting, makes the unread replies back up into the
    // server sooner.
    const int small = 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(F.AdminPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A wrong password still earns a reply, which is all this needs. One frame is 12 + 6 + 6 + 4 =
    // 28 bytes, so a burst is 2800 bytes and 400 bursts hold 40000 requests.
    const std::string request = RawRequest(262, std::string("guess") + '\0' + "srv-a" + '\0');
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += request;
    // 400 bursts hold replies enough to fill the server's buffer many times over.
    bool dropped = false;
    for (int i = 0; i < 400 && !dropped; ++i)
    {
        pollfd out{fd, POLLOUT, 0};
        // No room within 10 seconds, an error, a hang-up or a short send each count as being
        // dropped. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
        // signal that would end the test program.
        dropped = ::poll(&out, 1, 10000) != 1 || (out.revents & (POLLERR | POLLHUP)) != 0 ||
                  ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(burst.size());
    }
    // If the server took all the bursts before closing, the end shows up only as a hang-up, so
    // that is awaited separately.
    pollfd hangUp{fd, POLLRDHUP, 0};
    EXPECT_TRUE(dropped || ::poll(&hangUp, 1, 30000) == 1);
    EXPECT_TRUE(F.WaitForLog("does not read its replies: closing it."));
    ::close(fd);
    // The manager's request below should meet a server with no connections left over from this
    // peer.
    EXPECT_TRUE(WaitUntil([&] { return F.Host->AdminServer()->ConnectionCount() == 0; }));

    const auto reply = Request(262, "srv-a");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, 276);
}

TEST_F(AdminServerTest, IdleConnectionsNeverLockAManagerOut)
{
    // Keeps 150 descriptors back for the rest of the process: a limit of 1200 gives min(1000,
    // 1050) = 1000 connections, one of 1024 gives 874.
    const int count = std::min(1000, RaiseOpenFileLimit(1200) - 150);
    ASSERT_GE(count, 200) << "too few open files allowed";
    TSlowPeers idle(F.AdminPort);
    ASSERT_TRUE(idle.Open(count));

    const auto start = std::chrono::steady_clock::now();
    const auto reply = Request(262, "srv-a");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, 276);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_LE(F.Host->AdminServer()->ConnectionCount(), static_cast<size_t>(TAdminServer::MaxConnections));
    // Whatever exceeds the limit must have been closed: of 1000 idle connections at least 1000 -
    // 64 = 936. The closing may still be under way when the reply arrives, hence the wait.
    EXPECT_TRUE(
        WaitUntil([&] { return idle.ClosedByServer() >= count - TAdminServer::MaxConnections; }, 10000));
}

} // namespace
} // namespace zuv::test
