#pragma once

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/UnseenClients.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace xqj
{

class Channel;
class TransmissionReceiveBase;

// What the voice paths need of a client; the recipient caches keep copies of it.
struct ClientSnapshot
{
    uint16_t clientId = 0;
    uint64_t channelId = 0;
    bool voiceClient = false;
    bool away = false;
    bool inputMuted = false;
    bool inputHardware = false;
    bool talker = false;
    bool outputMuted = false;
    bool outputHardware = false;
    bool channelCommander = false;
    std::set<uint64_t> serverGroupIds;
    uint64_t channelGroupId = 0;
    int32_t talkPower = 0;
    TransmissionReceiveBase* packetHandler = nullptr;
    std::set<uint16_t> mutedClientIds;
    // The clients the views being made for this client have yet to show it (one entry a view):
    // it hears none of them until shown.
    std::vector<std::shared_ptr<const UnseenClients>> unseen;
};

// The client property check of login and update requests.
[[nodiscard]] ErrorCode validateClientVariables(const Variables& vars);
// Cleans the nickname, away message and description where the set marks them.
void normalizeClientVariables(Variables& vars);
// The numbers of a "6,8" server group list; parts that are not numbers are skipped.
// Reports through notNumeric whether such a part was met.
[[nodiscard]] std::set<uint64_t> parseServerGroups(const std::string& text, bool* notNumeric = nullptr);

// One client of a virtual server: its properties, its channel, its subscriptions and its
// mute relations (none owned), a cached info string and a snapshot for the voice paths.
// Every call runs under the owning virtual server's lock.
class Client
{
public:
    // Joins the channel when one is given; error is always set to 0.
    Client(uint64_t serverId, uint16_t clientId, Channel* channel, const Variables& properties,
           ErrorCode& error);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] Variables& getVariables() { return m_Variables; }
    [[nodiscard]] const Variables& getVariables() const { return m_Variables; }

    [[nodiscard]] uint16_t getClientID() const { return m_ClientID; }
    [[nodiscard]] uint64_t getLogID() const { return m_LogID; }
    [[nodiscard]] Channel* getChannel() const { return m_pChannel; }
    [[nodiscard]] uint64_t getChannelID() const;
    // Only Channel::addClient and Channel::removeClient call it.
    void setChannel(Channel* channel) { m_pChannel = channel; }

    void resetIdleTime() { m_IdleTimer.restart(); }
    [[nodiscard]] uint64_t getIdleTime() const { return m_IdleTimer.elapsed(); }
    void setFlagTalking(bool talking);
    void setPacketHandler(TransmissionReceiveBase* handler) { m_pPacketHandler = handler; }
    [[nodiscard]] TransmissionReceiveBase* getPacketHandler() const { return m_pPacketHandler; }

    [[nodiscard]] bool isVoiceClient() const;
    [[nodiscard]] bool isQueryClient() const;
    [[nodiscard]] bool isMutedByNobody() const { return m_clientMutedBySet.empty(); }
    [[nodiscard]] bool isSubscribedTo(uint64_t channelId) const
    {
        return m_SubscriptionList.count(channelId) != 0;
    }
    void getSubscribedChannelIDs(std::vector<uint64_t>& list) const;
    void channelSubscribe(Channel* channel);
    void channelUnsubscribe(uint64_t channelId);
    void addPrivateMessageSender(const std::string& uniqueIdentifier);

    void getMutedByIDList(std::vector<uint16_t>& list) const;
    void muteClient(Client* other);
    void unmuteClient(uint16_t clientId);
    [[nodiscard]] bool hasMuted(uint16_t clientId) const { return m_clientMuteSet.count(clientId) != 0; }

    [[nodiscard]] std::string getInfoString() const { return m_InfoString; }
    void updateInfoString();
    void updateSnapshot();
    [[nodiscard]] const ClientSnapshot& getSnapshot() const { return m_Snapshot; }
    // The server's views being made for this client, as its snapshot's; updateSnapshot keeps them.
    void setUnseen(std::vector<std::shared_ptr<const UnseenClients>> views)
    {
        m_Snapshot.unseen = std::move(views);
    }
    // Its variables of the changed bits (an index each) changed at the server's count of changes
    // tick; changedSince gives those changed after a count, for a viewer told them later.
    void noteChanges(uint64_t changed, uint64_t tick);
    [[nodiscard]] uint64_t changedSince(uint64_t tick) const;

private:
    Variables m_Variables;
    ClientSnapshot m_Snapshot;
    uint16_t m_ClientID;
    uint64_t m_ServerID;
    Channel* m_pChannel = nullptr;
    ElapsedTimer m_IdleTimer;
    std::map<uint64_t, Channel*> m_SubscriptionList;
    std::string m_InfoString;
    uint64_t m_LogID = 0;
    TransmissionReceiveBase* m_pPacketHandler = nullptr;
    std::set<std::string> m_PrivateMessageSenders;
    std::map<uint16_t, Client*> m_clientMuteSet;
    std::map<uint16_t, Client*> m_clientMutedBySet;
    std::array<uint64_t, 64> m_ChangeTicks{}; // a variable's last change, by the server's count
};

} // namespace xqj
