/*
 * Prepares servers and channels, sends clients through the login and compares the texts they
 * receive literally, from the key exchange through "initserver" to the end of the channel list. It
 * also covers refused logins, malformed handshakes and the stop of a server with clients on it.
 * serverProperties() and makeChannel() set the scene, login() runs the complete sequence, and
 * newClient() with refusedLogin() runs it up to an error. The server works while the test thread
 * looks on, so access through getChanClients() happens under the server's lock. Many expected
 * texts depend on ids given out in order, starting at 1 for the first client and the default
 * channel.
 */
#include "ServerTestSupport.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Connection.h"

#include <tomcrypt.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

// The login end to end: the independent voice client against a real server over loopback, every
// text checked as the client reads it.

namespace
{

using namespace xqj;
using namespace xqjtest;

// Base64 of the SHA-1 of the text, by libtomcrypt directly.
std::string base64Sha1(const std::string& text)
{
    // Computed apart from the server's own hashing, so the expected values do not depend on the
    // code under test. The 20 bytes become 28 Base64 characters, for which 64 leave ample room.
    // Should SHA-1 not be registered with the library, the first check reports it.
    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    EXPECT_EQ(hash_memory(find_hash("sha1"), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          digest, &digestLength),
              CRYPT_OK);
    unsigned char out[64];
    unsigned long outLength = sizeof out;
    EXPECT_EQ(base64_encode(digest, digestLength, out, &outLength), CRYPT_OK);
    return std::string(reinterpret_cast<char*>(out), outLength);
}

// Escapes the slash only, which is enough for Base64: "a/b" becomes "a\/b". Texts with blanks or
// pipes would need more.
std::string escapeSlashes(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
}

// A client's entry in the enter views, as the test client logs in (both hardware flags set).
std::string clientEntry(uint16_t id, const VoiceClient& client, const std::string& nickname)
{
    // The unique identifier is the hash of the client's public key text. The nickname goes in as
    // it stands, so callers must pass one that needs no escaping. Keys with an empty value stand
    // without "=", and since whole texts are compared, the order of the keys counts too.
    return "clid=" + std::to_string(id) +
           " client_unique_identifier=" + escapeSlashes(base64Sha1(client.publicKey())) +
           " client_nickname=" + nickname +
           " client_input_muted=0 client_output_muted=0 client_outputonly_muted=0 client_input_hardware=1"
           " client_output_hardware=1 client_meta_data client_is_recording=0 client_database_id=0"
           " client_channel_group_id=0 client_servergroups client_away=0 client_away_message client_type=0"
           " client_flag_avatar client_talk_power=0 client_talk_request=0 client_talk_request_msg"
           " client_description client_is_talker=0 client_is_priority_speaker=0 client_unread_messages=0"
           " client_nickname_phonetic client_needed_serverquery_view_power=0 client_icon_id=0"
           " client_is_channel_commander=0 client_country client_channel_group_inherited_channel_id=0";
}

// The entry as it stands in the channel list, with "\s" for a blank. Tests compare it literally,
// so a changed default or a new key in the list has to be entered here as well.
const std::string kDefaultChannelEntry =
    "cid=1 cpid=0 channel_name=Default\\sChannel channel_topic=Default\\sChannel\\shas\\sno\\stopic "
    "channel_codec=2"
    " channel_codec_quality=7 channel_maxclients=-1 channel_maxfamilyclients=-1 channel_order=0"
    " channel_flag_permanent=1 channel_flag_semi_permanent=0 channel_flag_default=1 channel_flag_password=0"
    " channel_codec_latency_factor=1 channel_codec_is_unencrypted=1 channel_flag_maxclients_unlimited=1"
    " channel_flag_maxfamilyclients_unlimited=1 channel_flag_maxfamilyclients_inherited=0"
    " channel_needed_talk_power=0 channel_forced_silence=0 channel_name_phonetic channel_icon_id=0";

class LoginTest : public ServerFixture
{
protected:
    LoginTest() : ServerFixture(2, false) {}

    // The set function runs after the registration, so it overrides the defaults; without one the
    // defaults stay.
    Variables serverProperties(const std::function<void(Variables&)>& set = {})
    {
        Variables v;
        registerVirtualServerVariables(v);
        if (set)
            set(v);
        return v;
    }

    // A channel made through the model; its id.
    uint64_t makeChannel(VirtualServer& server, uint64_t parent, const std::string& name,
                         const std::function<void(Variables&)>& set = {})
    {
        // The lock is held from here until the channel exists, as the server may be handling
        // clients at the same time. The set function comes last and can therefore override the
        // name and the permanent flag too. A failure is reported with the channel's name, but does
        // not end the test.
        std::lock_guard lock(server.getServerLock());
        Variables v;
        registerChannelVariables(v);
        v.setAsString(CHANNEL_NAME, name);
        v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
        if (set)
            set(v);
        ErrorCode error = ERROR_ok;
        const uint64_t id = server.getChanClients()->createChannel(parent, v, error);
        EXPECT_EQ(error, ERROR_ok) << name;
        return id;
    }

    // Starts no login; the caller decides what is sent first. The vector holds pointers, so a
    // returned reference stays valid when later clients make it grow.
    VoiceClient& newClient(uint64_t serverID, const std::string& nickname, const std::string& extraKeys = "")
    {
        VoiceClient::Options options;
        options.nickname = nickname;
        options.extraKeys = extraKeys;
        clients.push_back(std::make_unique<VoiceClient>(portOf(serverID), options));
        return *clients.back();
    }

    // Key exchange and "clientinit"; the answer that came instead of "initserver", if any.
    std::optional<std::string> refusedLogin(VoiceClient& client)
    {
        // "clientinit" has to wait for "initivexpand", since only then are the keys agreed on. If
        // no error text comes, the result is empty, and a comparison with the expected answer
        // fails instead of crashing.
        client.sendClientInitIv();
        EXPECT_TRUE(client.awaitInitIvExpand());
        client.sendClientInit();
        const auto answer = client.waitForText("error");
        EXPECT_EQ(client.countTexts("initserver"), 0u);
        return answer;
    }

    // Whether the client's keyed connection is gone (a datagram it sends later may open a new one).
    bool closed(VirtualServer& server, const VoiceClient& client)
    {
        // Looked up with client id 0 and the endpoint, as a refused client has no id to be found
        // by. A connection without completed keys counts as closed, because it can only be a new
        // one.
        const EndpointKey endpoint = EndpointKey::fromIPv4({127, 0, 0, 1}, client.localPort());
        return eventually(
            [&]
            {
                const auto connection = server.getPacketHandler()->getConnection(0, endpoint);
                return connection == nullptr || !connection->isCryptoInitComplete();
            });
    }

    size_t clientCount(VirtualServer& server)
    {
        std::vector<uint16_t> ids;
        server.getClientList(ids);
        return ids.size();
    }
};

TEST_F(LoginTest, WhatANewClientIsSent)
{
    // Client logging is switched on for the log line that is counted at the end of the test.
    const uint64_t serverID =
        addServer(serverProperties([](Variables& v) { v.setAsBool(VIRTUALSERVER_LOG_CLIENT, true); }));
    const auto server = manager->getServer(serverID);
    VoiceClient& alice = login(serverID, "Alice");
    const uint16_t aliceID = alice.clientID();
    // The expected texts below have the id 1 written into them, so anything else ends the test
    // here.
    ASSERT_EQ(aliceID, 1);

    // The creation time differs from run to run and is therefore read from the server; the rest of
    // "initserver" is fixed text.
    const std::string created = server->getPropertyAsString(VIRTUALSERVER_CREATED);
    const std::vector<std::string> expected = {
        "initserver virtualserver_name virtualserver_welcomemessage=Halvox\\sSDK\\sServer"
        " virtualserver_platform=Linux virtualserver_version=1.0.0\\s[Build:\\s1797100000]\\sx64"
        " virtualserver_maxclients=32 virtualserver_created=" +
            created +
            " virtualserver_codec_encryption_mode=0 virtualserver_hostmessage "
            "virtualserver_hostmessage_mode=0"
            " virtualserver_default_server_group=0 virtualserver_default_channel_group=0"
            " virtualserver_hostbanner_url virtualserver_hostbanner_gfx_url"
            " virtualserver_hostbanner_gfx_interval=0 "
            "virtualserver_priority_speaker_dimm_modificator=-18.0000"
            " virtualserver_id=1 virtualserver_hostbutton_tooltip virtualserver_hostbutton_url"
            " virtualserver_hostbutton_gfx_url virtualserver_name_phonetic virtualserver_icon_id=0"
            " virtualserver_ip virtualserver_ask_for_privilegekey=0 virtualserver_hostbanner_mode=0"
            " acn=Alice aclid=1 pv=6 client_talk_power=0 client_needed_serverquery_view_power=0",
        "channellist " + kDefaultChannelEntry,
        "notifycliententerview cfid=0 ctid=1 reasonid=2 " + clientEntry(1, alice, "Alice"),
        "channellistfinished",
    };
    auto texts = alice.texts();
    // Text 0 answers the key exchange, texts 1 to 4 are the expected ones. More may follow, so
    // only these four are compared.
    ASSERT_GE(texts.size(), 5u);
    // The key agreement's answer: the client's 10 bytes echoed, the server's 10, then the
    // server's key, in that order.
    const auto tenBytes = [](const std::string& escaped)
    {
        std::string text;
        // Undoes the escaping: a backslash is dropped and the character after it taken as it is.
        for (size_t i = 0; i < escaped.size(); ++i)
            text += escaped[i] == '\\' && i + 1 < escaped.size() ? escaped[++i] : escaped[i];
        // Ten bytes are three groups of three and one byte over: 12 characters, then two more and
        // "==", 16 in all. The first character outside the alphabet must thus be the "=" at
        // position 14.
        return text.size() == 16 && text.ends_with("==") &&
               text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
                   14;
    };
    const std::string omega = " omega=" + escapeSlashes(alice.serverPublicKey());
    ASSERT_TRUE(texts[0].ends_with(omega)) << texts[0];
    // The key is cut off the end first, which leaves alpha and beta. "initivexpand alpha=" is 19
    // characters long, so an alpha of 16 characters without slashes ends at 35, where " beta="
    // begins, and beta itself starts 6 further on.
    const std::string head = texts[0].substr(0, texts[0].size() - omega.size());
    const size_t beta = head.find(" beta=");
    ASSERT_NE(beta, std::string::npos) << texts[0];
    ASSERT_EQ(head.rfind("initivexpand alpha=", 0), 0u) << texts[0];
    EXPECT_TRUE(tenBytes(head.substr(19, beta - 19))) << texts[0];
    EXPECT_TRUE(tenBytes(head.substr(beta + 6))) << texts[0];
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.begin() + 5), expected);

    // The same nickname twice more: the later ones are told their new name, the ones there
    // before hear of each arrival (reason 0), and nobody of its own.
    VoiceClient& second = login(serverID, "Alice");
    VoiceClient& third = login(serverID, "Alice");
    EXPECT_NE(second.waitForText("initserver")->find(" acn=Alice1 aclid=2 "), std::string::npos);
    EXPECT_NE(third.waitForText("initserver")->find(" acn=Alice2 aclid=3 "), std::string::npos);
    const std::string arrival =
        "notifycliententerview cfid=0 ctid=1 reasonid=0 " + clientEntry(3, third, "Alice2");
    EXPECT_TRUE(alice.waitForText(arrival));
    EXPECT_TRUE(second.waitForText(arrival));
    // The newcomer gets everyone in the channel in one text, itself included: entries in order of
    // id, joined by "|", with the leading keys given only once.
    EXPECT_EQ(third.waitForText("notifycliententerview cfid=0 ctid=1 reasonid=2"),
              "notifycliententerview cfid=0 ctid=1 reasonid=2 " + clientEntry(1, alice, "Alice") + "|" +
                  clientEntry(2, second, "Alice1") + "|" + clientEntry(3, third, "Alice2"));
    EXPECT_EQ(third.countTexts("notifycliententerview cfid=0 ctid=1 reasonid=0"), 0u);
    // The blank after the word keeps "channellistfinished" out of the count.
    EXPECT_EQ(alice.countTexts("channellist "), 1u) << "only the default channel";

    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_CLIENT_CONNECTIONS), "3");
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_CLIENTSONLINE), "3");
    EXPECT_EQ(
        logs.count("client connected 'Alice1'(id:0) from 127.0.0.1:" + std::to_string(second.localPort())),
        1u);
}

TEST_F(LoginTest, ChannelListGivesThePathFirstThenFourChannelsAPacket)
{
    const uint64_t serverID = addServer();
    const auto server = manager->getServer(serverID);
    uint64_t lobby = 0;
    {
        std::lock_guard lock(server->getServerLock());
        lobby = server->getChanClients()->getDefaultChannelID();
    }
    const uint64_t top = makeChannel(*server, 0, "Top");
    const uint64_t middle = makeChannel(*server, top, "Middle");
    const uint64_t deep = makeChannel(*server, middle, "Deep");
    // Each of the five asks for the place right after the default channel and so pushes the
    // earlier ones back: they end up as Other4, Other3, Other2, Other1, Other0.
    std::vector<uint64_t> others;
    for (int i = 0; i < 5; ++i)
        others.push_back(makeChannel(*server, 0, "Other" + std::to_string(i),
                                     [&](Variables& v) { v.setAsUInt64(CHANNEL_ORDER, lobby); }));
    // Made with order 0, it goes first: Top follows it.
    const uint64_t before = makeChannel(*server, 0, "Before");

    VoiceClient& client =
        login(serverID, "Walker", {.extraKeys = "client_default_channel=Top\\/Middle\\/Deep"});
    // Each packet's channels, and the channel each names as the one it follows.
    std::vector<std::vector<uint64_t>> lists;
    std::map<uint64_t, uint64_t> follows;
    // The first "cid=" is the channel's own, as an entry starts with it and "cpid=" does not
    // contain it. A missing key gives the largest 64-bit number, which shows up as a mismatch in
    // the comparison.
    const auto number = [](const std::string& entry, const std::string& key)
    {
        const size_t at = entry.find(key);
        return at == std::string::npos ? ~uint64_t{0} : std::stoull(entry.substr(at + key.size()));
    };
    for (const std::string& text : client.texts())
    {
        // The 12 characters include the blank, so "channellistfinished" is passed over and the
        // rest of the text starts with the first entry.
        if (text.rfind("channellist ", 0) != 0)
            continue;
        lists.emplace_back();
        std::stringstream entries(text.substr(12));
        std::string entry;
        while (std::getline(entries, entry, '|'))
        {
            lists.back().push_back(number(entry, "cid="));
            follows[lists.back().back()] = number(entry, " channel_order=");
        }
    }
    // Ten channels in all: three on the path to the requested one, then the other seven as four
    // and three.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0], (std::vector<uint64_t>{top, middle, deep}));
    // The rest in display order, four a packet.
    std::vector<uint64_t> rest;
    {
        std::lock_guard lock(server->getServerLock());
        server->getChanClients()->getOrderedChannelIDList(rest);
    }
    std::erase_if(rest, [&](uint64_t id) { return id == top || id == middle || id == deep; });
    // The server's own order is checked against the expected one before it is used to split the
    // packets below.
    ASSERT_EQ(rest,
              (std::vector<uint64_t>{before, lobby, others[4], others[3], others[2], others[1], others[0]}));
    EXPECT_EQ(lists[1], std::vector<uint64_t>(rest.begin(), rest.begin() + 4));
    EXPECT_EQ(lists[2], std::vector<uint64_t>(rest.begin() + 4, rest.end()));
    // Each names a channel it follows that was listed before it: Top the first place, as Before
    // was not listed yet, Before the first place then, and the default channel Top.
    EXPECT_EQ(follows, (std::map<uint64_t, uint64_t>{{top, 0},
                                                     {middle, 0},
                                                     {deep, 0},
                                                     {before, 0},
                                                     {lobby, top},
                                                     {others[4], lobby},
                                                     {others[3], others[4]},
                                                     {others[2], others[3]},
                                                     {others[1], others[2]},
                                                     {others[0], others[1]}}));

    // The order of what came: the path, its clients, the rest, the end.
    std::vector<std::string> heads;
    // A text without a blank, such as "channellistfinished", is taken whole, as find() then gives
    // npos.
    for (const std::string& text : client.texts())
        heads.push_back(text.substr(0, text.find(' ')));
    // The first two texts, "initivexpand" and "initserver", are skipped.
    EXPECT_EQ(std::vector<std::string>(heads.begin() + 2, heads.end()),
              (std::vector<std::string>{"channellist", "notifycliententerview", "channellist", "channellist",
                                        "channellistfinished"}));
    // The client is already in the deepest channel of the requested path when it first sees the
    // others; it does not pass through the default channel.
    EXPECT_EQ(client.waitForText("notifycliententerview")
                  ->find("notifycliententerview cfid=0 ctid=" + std::to_string(deep) + " reasonid=2 clid="),
              0u);
}

TEST_F(LoginTest, RequestedChannel)
{
    const uint64_t serverID = addServer();
    const auto server = manager->getServer(serverID);
    // A client sends the hash of the password and the server keeps that hash salted with its own
    // key, so the channel is given the salted form.
    const std::string storedPassword = server->hashWithServerKey(base64Sha1("pw"));
    const uint64_t locked = makeChannel(*server, 0, "Locked",
                                        [&](Variables& v)
                                        {
                                            v.setAsBool(CHANNEL_FLAG_PASSWORD, true);
                                            v.setAsString(CHANNEL_PASSWORD, storedPassword);
                                        });
    const uint64_t full = makeChannel(*server, 0, "Full",
                                      [](Variables& v)
                                      {
                                          // The limit counts only with the unlimited flag off; 0
                                          // then lets nobody in.
                                          v.setAsBool(CHANNEL_FLAG_MAXCLIENTS_UNLIMITED, false);
                                          v.setAsInt(CHANNEL_MAXCLIENTS, 0);
                                      });
    (void)full;
    const auto channelOf = [&](const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        return server->findClient(client.clientID())->getChannelID();
    };

    struct Case
    {
        std::string keys;
        uint64_t channel;
    };
    // A wrong password or an unknown name does not stop the login: the client lands in the default
    // channel, id 1. The third case reaches for the locked channel by its id and gets no further
    // without the password.
    const std::vector<Case> admitted = {
        {"client_default_channel=Locked client_default_channel_password=" + escapeSlashes(base64Sha1("pw")),
         locked},
        {"client_default_channel=Locked client_default_channel_password=wrong", 1},
        {"client_default_channel=\\/" + std::to_string(locked), 1}, // by id, without the password
        {"client_default_channel=Nowhere", 1},
    };
    for (size_t i = 0; i < admitted.size(); ++i)
    {
        VoiceClient& client = login(serverID, "Guest" + std::to_string(i), {.extraKeys = admitted[i].keys});
        EXPECT_EQ(channelOf(client), admitted[i].channel) << admitted[i].keys;
    }

    // A full channel refuses the login; the others hear nothing of it.
    const size_t before = clientCount(*server);
    VoiceClient& refused = newClient(serverID, "Crowd", "client_default_channel=Full");
    // Unlike a wrong password, a full channel ends the login instead of leading to the default
    // channel.
    EXPECT_EQ(refusedLogin(refused), "error id=777 msg=channel\\smaxclient\\sreached");
    EXPECT_EQ(clientCount(*server), before);
    // The four guests hold the ids 1 to 4, so the refused client would have been announced as 5.
    EXPECT_EQ(clients.front()->countTexts("notifycliententerview cfid=0 ctid=1 reasonid=0 clid=" +
                                          std::to_string(before + 1)),
              0u);
}

TEST_F(LoginTest, TheTooOldAnswerNamesTheDownloadPageOfTheInstanceSettings)
{
    Variables& instance = VariableDefinitions::instance().getInstanceVariablesForSetup();
    // The instance settings are shared by the whole process, so the old address is kept to be put
    // back.
    const std::string standard = instance.getAsString(INSTANCE_CLIENT_DOWNLOAD_URL);
    instance.setAsString(INSTANCE_CLIENT_DOWNLOAD_URL, "https://voice.example.org/get?os=any");
    const uint64_t serverID = addServer(
        serverProperties([](Variables& v) { v.setAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION, 20000); }));
    // Put back before the client even connects: the answer must still name the address that was
    // set when the server was created, and later tests find the standard one.
    instance.setAsString(INSTANCE_CLIENT_DOWNLOAD_URL, standard);

    VoiceClient::Options options;
    // One below the minimum of 20000.
    options.buildNumber = 19999;
    clients.push_back(std::make_unique<VoiceClient>(portOf(serverID), options));
    const auto answer = refusedLogin(*clients.back());
    ASSERT_TRUE(answer);
    EXPECT_NE(
        answer->find("\\snew\\sversion\\sfrom\\s[url]https:\\/\\/voice.example.org\\/get?os=any[\\/url]"),
        std::string::npos)
        << *answer;
}

TEST_F(LoginTest, RefusalsAndWhatTheyLeave)
{
    const uint64_t serverID = addServer(serverProperties(
        [](Variables& v)
        {
            v.setAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION, 20000);
            v.setAsUInt(VIRTUALSERVER_MAXCLIENTS, 2);
            v.setAsString(VIRTUALSERVER_PASSWORD, "secret");
        }));
    const auto server = manager->getServer(serverID);
    const std::string password = " client_server_password=" + escapeSlashes(base64Sha1("secret"));

    // Too old: the closing answer names where to get a new client, and the connection ends.
    {
        // This client sends no password either, yet hears about its version: that check comes
        // before the one for the password.
        VoiceClient::Options options;
        options.nickname = "Old";
        options.buildNumber = 19999;
        clients.push_back(std::make_unique<VoiceClient>(portOf(serverID), options));
        EXPECT_EQ(refusedLogin(*clients.back()),
                  "error id=522 msg=client\\sversion\\soutdated,\\splease\\supdate "
                  "extra_msg=error,\\syour\\sclient\\s"
                  "version\\sis\\stoo\\sold\\sfor\\sthis\\sserver."
                  "\\splease\\sdownload\\sa\\snew\\sversion\\sfrom\\s"
                  "[url]https:\\/\\/www.zuvserver.net\\/download[\\/url]");
        EXPECT_TRUE(closed(*server, *clients.back()));
    }
    struct Case
    {
        std::string keys;
        std::string answer;
    };
    // The last two cases carry the right password, so their refusal comes from the talk power and
    // the client type alone.
    const std::vector<Case> refusals = {
        {"", "error id=1028 msg=invalid\\sserver\\spassword"},
        {" client_server_password=" + escapeSlashes(base64Sha1("guess")),
         "error id=1028 msg=invalid\\sserver\\spassword"},
        {password + " client_talk_power=75", "error id=1538 msg=invalid\\sparameter"},
        {password + " client_type=1", "error id=1538 msg=invalid\\sparameter"},
    };
    for (const Case& c : refusals)
    {
        VoiceClient& client = newClient(serverID, "Refused", c.keys);
        EXPECT_EQ(refusedLogin(client), c.answer) << c.keys;
        EXPECT_TRUE(closed(*server, client)) << c.keys;
    }
    // Refused logins must not take up places, as the server admits only two clients.
    EXPECT_EQ(clientCount(*server), 0u);

    // The build number equal to the minimum passes; what only the server sets is left out.
    VoiceClient::Options options;
    // In contrast to the talk power above, these extra keys do not refuse the login; they are
    // dropped without a word. The checks include the neighbouring keys, which proves that country
    // and server groups stand there empty.
    options.buildNumber = 20000;
    options.extraKeys =
        password + " client_is_talker=1 client_country=XX client_servergroups=6 client_icon_id=9";
    VoiceClient& first = login(serverID, "First", options);
    const auto entry = first.waitForText("notifycliententerview");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find(" client_servergroups client_away=0 "), std::string::npos);
    EXPECT_NE(entry->find(" client_is_talker=0 "), std::string::npos);
    EXPECT_NE(entry->find(" client_icon_id=0 client_is_channel_commander=0 client_country client_"),
              std::string::npos);

    // The host may refuse; the client is gone again before anyone heard of it.
    HostEvents::connectRefusal() = 2568;
    EXPECT_EQ(refusedLogin(newClient(serverID, "Second", password)),
              "error id=2568 msg=insufficient\\sclient\\spermissions");
    EXPECT_EQ(clientCount(*server), 1u);
    HostEvents::connectRefusal() = 0;
    login(serverID, "Second", {.extraKeys = password});
    {
        std::lock_guard guard(HostEvents::lock());
        // Three for two clients online: First, the refused Second and the admitted Second. The
        // five refusals before them never got as far as the host.
        EXPECT_EQ(HostEvents::connected().size(), 3u);
        EXPECT_EQ(HostEvents::disconnected().size(), 0u) << "a refused client never was connected";
    }

    // First and Second fill the server, so even the right password does not help here.
    VoiceClient& full = newClient(serverID, "Third", password);
    EXPECT_EQ(refusedLogin(full), "error id=1027 msg=server\\smaxclient\\sreached");
    EXPECT_TRUE(closed(*server, full)) << "an answer to a sender without client id closes its connection";
    EXPECT_EQ(clientCount(*server), 2u);
    EXPECT_EQ(first.countTexts("notifycliententerview cfid=0 ctid=1 reasonid=0"), 1u) << "only Second";
}

} // namespace

namespace
{

TEST_F(LoginTest, HandshakeFaultsFromTheWire)
{
    const uint64_t serverID = addServer();
    const auto server = manager->getServer(serverID);

    // "clientinit" as the very first command passes with the built-in key, but logs nobody in.
    VoiceClient& unkeyed = newClient(serverID, "Unkeyed");
    unkeyed.sendClientInit();
    const auto refusal = unkeyed.waitForText("error");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rfind("error id=1797 msg=", 0), 0u) << *refusal;
    EXPECT_EQ(clientCount(*server), 0u);

    // An alpha that is not 10 bytes: no keys, no answer (not even an acknowledgement, which would
    // need the keys).
    const auto escapedKey = [](const VoiceClient& client) { return escapeSlashes(client.publicKey()); };
    std::vector<VoiceClient*> badAlphas;
    // By their length these hold 9, 11 and 24 bytes, either side of the required 10; "!!!!" is not
    // Base64 at all.
    for (const std::string alpha :
         {"AQIDBAUGBwgJ", "AQIDBAUGBwgJCgs=", "!!!!", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY"})
    {
        VoiceClient& client = newClient(serverID, "Alpha");
        client.sendCommand("clientinitiv alpha=" + alpha + " omega=" + escapedKey(client));
        badAlphas.push_back(&client); // looked at once the logins below are through
    }

    // A repeated exchange on a keyed connection changes nothing: the login goes on with the keys
    // of the first one.
    VoiceClient& repeat = newClient(serverID, "Repeat");
    repeat.sendClientInitIv();
    ASSERT_TRUE(repeat.awaitInitIvExpand());
    repeat.sendClientInitIv();
    repeat.sendClientInit();
    ASSERT_TRUE(repeat.awaitInitServer());
    EXPECT_TRUE(repeat.waitForText("channellistfinished"));
    // Counted only after the whole login, when an answer to the repeated exchange would have
    // arrived too.
    EXPECT_EQ(repeat.countTexts("initivexpand"), 1u);

    // Both login commands again from a logged-in client: refused or ignored, and the connection
    // keeps its keys (the answers still read).
    repeat.sendCommand("clientinitiv alpha=AQIDBAUGBwgJCg== omega=" + escapedKey(repeat) + " return_code=a");
    EXPECT_TRUE(repeat.waitForText("error id=0 msg=ok return_code=a"));
    repeat.sendCommand(
        "clientinit client_nickname=Again client_version=3.0.0\\s[Build:\\s1400000000] return_code=b");
    const auto again = repeat.waitForText("error id=1796");
    ASSERT_TRUE(again);
    EXPECT_NE(again->find(" return_code=b"), std::string::npos);
    EXPECT_EQ(clientCount(*server), 1u);
    // With a client id the lookup needs no endpoint. The connection is still there after both
    // repeated commands.
    EXPECT_NE(server->getPacketHandler()->getConnection(repeat.clientID(), {}), nullptr);

    // Silence cannot be waited for, so it is checked only now, after the server has dealt with a
    // complete login that was sent later.
    for (VoiceClient* client : badAlphas)
    {
        EXPECT_EQ(client->countTexts("initivexpand"), 0u);
        const auto connection = server->getPacketHandler()->getConnection(
            0, EndpointKey::fromIPv4({127, 0, 0, 1}, client->localPort()));
        EXPECT_TRUE(connection == nullptr || !connection->isCryptoInitComplete());
    }

    // And a normal login afterwards.
    VoiceClient& normal = login(serverID, "Normal");
    EXPECT_NE(normal.clientID(), 0);
    EXPECT_EQ(clientCount(*server), 2u);
}

} // namespace

namespace
{

// The stop of a server with logged-in clients, one of which never acknowledges: each hears why,
// the stop ends when the transport gives the silent one up, and another server's clients are
// served all the while.
TEST_F(LoginTest, StopTellsEveryClientWhileOtherServersGoOn)
{
    const uint64_t stopping = addServer();
    const uint64_t staying = addServer();
    std::vector<VoiceClient*> leaving = {&login(stopping, "One"), &login(stopping, "Two"),
                                         &login(stopping, "Three")};
    // The third client still receives, but no longer acknowledges, so the server cannot tell that
    // its notice arrived.
    leaving.back()->setStopAcknowledging(true);
    VoiceClient& bystander = login(staying, "Bystander");
    uint64_t channel = 0;
    {
        // The block ends before the stop, so the test holds neither the lock nor a reference to
        // the server while stopServer() runs.
        const auto server = manager->getServer(stopping);
        std::lock_guard lock(server->getServerLock());
        channel = server->getChanClients()->getDefaultChannelID();
    }

    const uint32_t pingsBefore = bystander.pingsReceived();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(manager->stopServer(stopping), ERROR_ok);
    const auto took = std::chrono::steady_clock::now() - started;
    // The upper bound shows that the silent client delays the stop only until the transport gives
    // it up.
    EXPECT_LT(took, 7s);

    // The silent client is among them: it got the notice as well, it just did not confirm it.
    // Channel 0 as the target means that the client is gone from the server.
    for (VoiceClient* client : leaving)
        EXPECT_EQ(client->waitForText("notifyclientleftview"),
                  "notifyclientleftview cfid=" + std::to_string(channel) +
                      " ctid=0 reasonid=11 reasonmsg=Server\\sShutdown! clid=" +
                      std::to_string(client->clientID()));
    // At one ping a second, three more mean that the stop lasted some seconds and that the other
    // server was served meanwhile. The wait after it shows that the pings go on once the stop is
    // over.
    EXPECT_GE(bystander.pingsReceived(), pingsBefore + 3) << "pinged once a second during the stop";
    EXPECT_TRUE(bystander.waitForPings(bystander.pingsReceived() + 1));
    EXPECT_NE(manager->getServer(staying), nullptr);
}

} // namespace
