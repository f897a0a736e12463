/*
 * Gives the cache tests an owner that holds a real channel model, the recipient sets and the
 * caches under one lock, with a simple whisper filter in place of server rules. Tests build the
 * channel tree and add clients through it, then attach caches, which get both the owner and the
 * model. The lock is recursive because an owner method that holds it can be called back through
 * another that takes it, such as getServerID().
 */
#pragma once

// A stand-in for the virtual server that owns a channel model and its recipient caches.

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/ChanClientsCache.h"
#include "xqjserver/server/serverlib/ChanClientsCacheList.h"
#include "xqjserver/server/serverlib/ChanClientsCacheOwner.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xqj::test
{

// Whisper group type that the fake server's filter lets through.
constexpr uint8_t MatchingGroup = 3;

class FakeCacheOwner : public ChanClientsCacheOwner
{
public:
    // The model gets this owner's pointer, so it is built in the body, when the lock and the cache
    // list, declared after it, already exist. The error starts at 0xffff so that a constructor
    // which never sets it fails the check.
    FakeCacheOwner()
    {
        std::lock_guard lock(m_Lock);
        ErrorCode error = 0xffff;
        model = std::make_unique<ChanClients>(this, error);
        EXPECT_EQ(error, ERROR_ok);
    }
    ~FakeCacheOwner() override
    {
        // As the virtual server does: clients go first, while the caches can still take notes.
        std::lock_guard lock(m_Lock);
        // The ids are copied out first, because delClient() changes the set of clients being
        // walked.
        std::vector<uint16_t> ids;
        model->getClientIDList(ids);
        for (uint16_t id : ids)
            model->delClient(id);
        // Caches and model are released by hand: left to the implicit order, the cache list and
        // the lock would be destroyed before them.
        caches.clear();
        model.reset();
    }

    std::recursive_mutex& getServerLock() override { return m_Lock; }
    uint64_t getServerID() override
    {
        std::lock_guard lock(m_Lock);
        return 7;
    }
    ChanClientsCacheList& getChanClientsCacheList() override { return m_CacheList; }
    RecipientSetMap& getServerTargetSets() override { return targetSets; }
    bool clientMatchesWhisperType(uint16_t, uint8_t groupType) override { return groupType == MatchingGroup; }
    // Adds to the set without clearing it, so the subtree version below can gather several
    // channels in one set. Other group types add nothing.
    void collectWhisperChannelClients(RecipientSet& out, uint8_t groupType, uint64_t,
                                      const Channel& channel) override
    {
        if (groupType != MatchingGroup)
            return;
        std::vector<uint16_t> ids;
        channel.getClientIDList(ids);
        out.insert(ids.begin(), ids.end());
    }
    void collectWhisperSubChannelClients(RecipientSet& out, uint8_t groupType, uint64_t targetId,
                                         const Channel& channel) override
    {
        collectWhisperChannelClients(out, groupType, targetId, channel);
        std::vector<uint64_t> below;
        channel.getOrderedSubtreeIDs(below);
        for (uint64_t id : below)
            collectWhisperChannelClients(out, groupType, targetId, *model->findChannel(id));
    }

    // The reference stays valid when more caches are added, since the vector holds pointers and
    // only those move.
    ChanClientsCache& addCache(uint32_t threadId, int32_t maxClients = 32)
    {
        caches.push_back(std::make_unique<ChanClientsCache>(this, model.get(), threadId, maxClients));
        return *caches.back();
    }

    // What the virtual server does when it drops the recipient sets.
    void dropAllTargetSets()
    {
        // Both steps share one lock, so no thread that takes it sees the sets gone while the
        // caches have yet to be told.
        std::lock_guard lock(m_Lock);
        targetSets.clear();
        m_CacheList.dropTargetSets();
    }

    uint64_t createChannel(uint64_t parent, const std::string& name)
    {
        std::lock_guard lock(m_Lock);
        Variables v;
        registerChannelVariables(v);
        (void)v.setAsString(CHANNEL_NAME, name);
        v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
        ErrorCode error = 0;
        const uint64_t id = model->createChannel(parent, v, error);
        EXPECT_EQ(error, ERROR_ok) << name;
        return id;
    }

    uint16_t join(const std::string& nickname, uint64_t channel)
    {
        std::lock_guard lock(m_Lock);
        Variables v;
        registerClientVariables(v);
        (void)v.setAsString(CLIENT_NICKNAME, nickname);
        ErrorCode error = 0;
        const uint16_t id = model->addClient(channel, v, error);
        EXPECT_EQ(error, ERROR_ok) << nickname;
        m_CacheList.noteChannel(channel); // the virtual server notes the channel of a join
        return id;
    }

    std::unique_ptr<ChanClients> model;
    RecipientSetMap targetSets;
    std::vector<std::unique_ptr<ChanClientsCache>> caches;

private:
    std::recursive_mutex m_Lock;
    ChanClientsCacheList m_CacheList;
};

} // namespace xqj::test
