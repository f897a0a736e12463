// Model-based: clients and the host issue random channel and client operations; every client
// keeps its own picture of the server (the channel tree, and who is in each channel it is
// subscribed to) from nothing but the notifications it receives, and after every step each
// picture must match the server's model.

#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

#include <map>
#include <random>
#include <set>
#include <sstream>

namespace xqjtest
{
namespace
{

using namespace xqj;

// What one client knows of the server, built from its notifications.
class ClientPicture
{
public:
    struct ChannelEntry
    {
        uint64_t parent = 0;
        std::string name;
        bool operator==(const ChannelEntry&) const = default;
        // Lets a failed comparison of the maps print readable entries.
        friend std::ostream& operator<<(std::ostream& out, const ChannelEntry& entry)
        {
            return out << "(parent " << entry.parent << ", " << entry.name << ")";
        }
    };

    // Splits a text into groups at '|', groups into words and words into key and value.
    // "notifycliententerview ctid=3 clid=5|clid=6" gives the command and two entries, of which the
    // first also holds the shared ctid; that is why shared keys are read from head and repeated
    // ones from each entry. The text must not be empty, since the first entry is used unchecked.
    void apply(const std::string& text)
    {
        std::vector<std::map<std::string, std::string>> entries;
        std::string command;
        std::stringstream groups(text);
        std::string group;
        while (std::getline(groups, group, '|'))
        {
            std::map<std::string, std::string> keys;
            std::stringstream tokens(group);
            std::string token;
            while (tokens >> token)
            {
                // Splits at the first '=', so a value may itself contain one.
                const size_t equals = token.find('=');
                // A bare word is the command only when nothing has been read before it; later ones
                // are kept as keys with an empty value.
                if (equals == std::string::npos && command.empty() && entries.empty() && keys.empty())
                    command = token;
                else if (equals == std::string::npos)
                    keys[token] = "";
                else
                    keys[token.substr(0, equals)] = token.substr(equals + 1);
            }
            entries.push_back(keys);
        }
        // Throws on a missing key or a value that is no number, so a malformed notification fails
        // the test and is not taken for 0.
        const auto number = [](const std::map<std::string, std::string>& keys, const char* key)
        { return std::stoull(keys.at(key)); };
        const auto& head = entries.front();

        // Names in the list are unescaped, as it can hold channels this test didn't name. The
        // names made later are plain, such as n7, and are taken as sent. An edit or move uses
        // at(), which throws if the client was never told of the channel.
        if (command == "channellist")
            for (const auto& entry : entries)
                channels[number(entry, "cid")] = {number(entry, "cpid"), unescaped(entry.at("channel_name"))};
        else if (command == "notifychannelcreated")
            channels[number(head, "cid")] = {number(head, "cpid"), head.at("channel_name")};
        else if (command == "notifychanneledited" && head.count("channel_name"))
            channels.at(number(head, "cid")).name = head.at("channel_name");
        else if (command == "notifychannelmoved")
            channels.at(number(head, "cid")).parent = number(head, "cpid");
        else if (command == "notifychanneldeleted")
            for (const auto& entry : entries)
            {
                // Removed from all three containers; a leftover in one would show as a mismatch at
                // the next comparison.
                channels.erase(number(entry, "cid"));
                subscribed.erase(number(entry, "cid"));
                members.erase(number(entry, "cid"));
            }
        else if (command == "notifychannelsubscribed")
            for (const auto& entry : entries)
                subscribed.insert(number(entry, "cid"));
        else if (command == "notifychannelunsubscribed")
            for (const auto& entry : entries)
            {
                // The members go too, because the client is no longer expected to know who is in
                // the channel.
                subscribed.erase(number(entry, "cid"));
                members.erase(number(entry, "cid"));
            }
        else if (command == "notifycliententerview")
            for (const auto& entry : entries)
                arrive(static_cast<uint16_t>(number(entry, "clid")), number(head, "ctid"));
        else if (command == "notifyclientmoved")
            for (const auto& entry : entries)
            {
                // Taken out of every channel before being put into the new one, so a client is
                // never pictured in two channels after a move, whatever source the notification
                // gives.
                const auto id = static_cast<uint16_t>(number(entry, "clid"));
                for (auto& [channel, ids] : members)
                    ids.erase(id);
                arrive(id, number(head, "ctid"));
            }
        else if (command == "notifyclientleftview")
            for (const auto& entry : entries)
                members[number(head, "cfid")].erase(static_cast<uint16_t>(number(entry, "clid")));
    }

    // The few escapes the names of this test can hold.
    static std::string unescaped(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
        {
            // A backslash at the very end has nothing to escape and is kept as it is.
            if (text[i] != '\\' || i + 1 == text.size())
            {
                out += text[i];
                continue;
            }
            const char next = text[++i];
            // "a\sb" becomes "a b" and "\p" becomes a pipe; any other escaped character stands for
            // itself. As a pipe in a name travels as "\p", splitting the text at '|' doesn't cut
            // names apart.
            out += next == 's' ? ' ' : next == 'p' ? '|' : next;
        }
        return out;
    }

    void arrive(uint16_t id, uint64_t channel)
    {
        members[channel].insert(id);
        if (id == self)
            subscribed.insert(channel); // a client sees the channel it is in
    }

    // Has to be set before the first text is applied, or the client's own arrival wouldn't
    // subscribe it to its channel.
    uint16_t self = 0;
    std::map<uint64_t, ChannelEntry> channels;
    std::set<uint64_t> subscribed;
    std::map<uint64_t, std::set<uint16_t>> members;
    size_t applied = 0; // texts of the client taken so far
};

class ViewsTest : public OperationsFixture
{
protected:
    // The server's model as a client ought to see it.
    ClientPicture expected(uint16_t viewer)
    {
        // Held for the whole copy, so channels, subscriptions and members belong to one moment and
        // the raw pointers from the look-ups stay usable.
        std::lock_guard lock(server->getServerLock());
        ClientPicture picture;
        picture.self = viewer;
        std::vector<uint64_t> ids;
        server->getChanClients()->getChannelIDList(ids);
        // Used unchecked below, so the viewer must still be online.
        const Client* client = server->findClient(viewer);
        for (uint64_t id : ids)
        {
            const Channel* channel = server->findChannel(id);
            picture.channels[id] = {channel->getParentChannelID(), channel->getAsString(CHANNEL_NAME)};
            // Members are copied for subscribed channels alone, since a client isn't expected to
            // know who is in the others.
            if (client->isSubscribedTo(id))
            {
                picture.subscribed.insert(id);
                std::vector<uint16_t> inside;
                channel->getClientIDList(inside);
                picture.members[id].insert(inside.begin(), inside.end());
            }
        }
        return picture;
    }

    static void catchUp(ClientPicture& picture, const VoiceClient& client)
    {
        // Takes up where the last call ended. Texts that don't start with one of the two prefixes
        // are skipped but still counted, so they aren't looked at again.
        const auto all = client.texts();
        for (; picture.applied < all.size(); ++picture.applied)
            if (all[picture.applied].rfind("notify", 0) == 0 ||
                all[picture.applied].rfind("channellist ", 0) == 0)
                picture.apply(all[picture.applied]);
    }

    // Gives both sides the same form before they are compared: an empty set stays for a subscribed
    // channel and goes for any other. A non-empty set of an unsubscribed channel is kept on
    // purpose, so that members the client should have forgotten still cause a failure.
    static void dropEmpty(ClientPicture& picture)
    {
        std::erase_if(picture.members, [&](const auto& entry)
                      { return entry.second.empty() && picture.subscribed.count(entry.first) == 0; });
        for (uint64_t id : picture.subscribed)
            picture.members[id];
    }
};

// Every step makes one random change, waits for the notifications and then compares all four
// clients, because a change by one player can alter what the others see.
TEST_F(ViewsTest, EveryClientsPictureMatchesTheServer)
{
    std::vector<VoiceClient*> players;
    for (const char* name : {"ann", "ben", "cat", "dan"})
        players.push_back(&join(name));
    settle();

    // Each picture starts empty: the login's channel list and client lists fill it.
    std::map<VoiceClient*, ClientPicture> pictures;
    for (VoiceClient* player : players)
        pictures[player].self = player->clientID();

    // A fixed seed, so the random draws repeat from run to run with the same standard library.
    std::mt19937 random(20261213);
    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap round for 0.
    const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const auto channelList = [&]
    {
        std::vector<uint64_t> ids;
        server->getChannelList(ids);
        return ids;
    };
    int names = 0;
    // Ids stay here after a deletion, so a later draw may name a channel that is already gone; the
    // result is ignored for that reason.
    std::vector<uint64_t> hostChannels;

    for (int step = 0; step < 150; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        VoiceClient& player = *players[pick(players.size())];
        const auto all = channelList();
        const uint64_t some = all[pick(all.size())];
        const std::string cid = std::to_string(channelOf(player));
        const std::string name = "n" + std::to_string(++names);
        // Most results are thrown away: a refused operation is as good a test as a successful one,
        // because the pictures must match the model after it too.
        switch (pick(12))
        {
        case 0:
            (void)call(player, "channelcreate channel_name=" + name +
                                   (pick(2) ? "" : " cpid=" + std::to_string(some)));
            break;
        case 1:
            (void)call(player, "clientmove cid=" + std::to_string(some) +
                                   " clid=" + std::to_string(player.clientID()));
            break;
        case 2:
            (void)call(player, "channeledit cid=" + cid + " channel_name=" + name);
            break;
        // A parent of 0 puts the channel at the top level; otherwise the random parent may even be
        // the channel itself or one below it.
        case 3:
            (void)call(player, "channelmove cid=" + cid + " cpid=" + std::to_string(pick(2) ? 0 : some));
            break;
        case 4:
            (void)call(player, "channeldelete cid=" + cid + " force=1");
            break;
        case 5:
            (void)call(player, "channelsubscribe cid=" + std::to_string(some));
            break;
        case 6:
            (void)call(player, "channelunsubscribe cid=" + std::to_string(some));
            break;
        case 7:
            (void)call(player, pick(2) ? "channelsubscribeall" : "channelunsubscribeall");
            break;
        case 8:
            hostChannels.push_back(hostChannel(pick(2) ? defaultChannel() : 0, name));
            break;
        case 9:
            if (!hostChannels.empty())
                (void)server->channelDelete(hostChannels[pick(hostChannels.size())], 0, true);
            break;
        case 10:
            (void)server->clientMove(0, some, "", {player.clientID()}, 0, "");
            break;
        case 11:
            (void)server->channelEdit(some, "channel_name=" + name, 0, false);
            break;
        }
        // Without this wait a picture could be compared before its last notifications had arrived.
        settle();
        for (VoiceClient* viewer : players)
        {
            // A reference, because the picture and its count of applied texts carry over from step
            // to step; the truth is built afresh each time.
            ClientPicture& picture = pictures[viewer];
            catchUp(picture, *viewer);
            ClientPicture truth = expected(viewer->clientID());
            dropEmpty(picture);
            dropEmpty(truth);
            ASSERT_EQ(picture.channels, truth.channels) << "client " << viewer->clientID();
            ASSERT_EQ(picture.subscribed, truth.subscribed) << "client " << viewer->clientID();
            ASSERT_EQ(picture.members, truth.members) << "client " << viewer->clientID();
        }
    }
}

} // namespace
} // namespace xqjtest
