/*
 * Lets a ChanClients channel model run in a test without a real server. FakeModelOwner gives the
 * model a lock and a server ID and collects its change notes in sets that tests read back.
 * ModelFixture sets the clocks, then builds the owner and the model on top of it. Its helpers turn
 * short argument lists into property sets, pass them to the model and expect ERROR_ok.
 */
#pragma once

// A stand-in for the virtual server that owns a channel model, and helpers that build
// channel and client property sets.

#include "ManualClock.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/ChanClientsOwner.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace xqj::test
{

class FakeModelOwner : public ChanClientsOwner, public ChanClientsChangeNotes
{
public:
    std::recursive_mutex& getServerLock() override { return m_Lock; }
    uint64_t getServerID() override
    {
        // The mutex is recursive, so a thread that already holds it through getServerLock() can
        // ask for the ID without blocking itself.
        std::lock_guard lock(m_Lock);
        return 7;
    }
    ChanClientsChangeNotes& getChanClientsCacheList() override { return *this; }
    void noteClient(uint16_t clientId) override { notedClients.insert(clientId); }
    void noteChannel(uint64_t channelId) override { notedChannels.insert(channelId); }

    void clearNotes()
    {
        notedClients.clear();
        notedChannels.clear();
    }

    // Sets fold repeated notes for one ID into one entry: a test sees what was noted, not how
    // often.
    std::set<uint16_t> notedClients;
    std::set<uint64_t> notedChannels;

private:
    std::recursive_mutex m_Lock;
};

// The manual clocks, with the library-wide purge time of the client lists set to match.
class ManualClocks : public xqjtest::ManualClock
{
public:
    explicit ManualClocks(uint64_t ms = 1'000'000, int64_t unix = 1'700'000'000) : ManualClock(ms, unix)
    {
        // The base has already installed the manual clock, so this reads the library's own time,
        // which in the wrap run is shifted and differs from ms.
        ChanClients::setLastClientListPurge(xqj::getTimeMs());
    }
    // Runs before the base destructor puts the real clocks back.
    ~ManualClocks() { ChanClients::setLastClientListPurge(0); }
};

enum class Kind
{
    Temporary,
    SemiPermanent,
    Permanent
};

inline Variables channelVars(const std::string& name, Kind kind = Kind::Permanent, uint64_t order = 0)
{
    Variables v;
    registerChannelVariables(v);
    (void)v.setAsString(CHANNEL_NAME, name);
    // Both flags are written for every kind; Temporary is the one with both false.
    v.setAsBool(CHANNEL_FLAG_PERMANENT, kind == Kind::Permanent);
    v.setAsBool(CHANNEL_FLAG_SEMI_PERMANENT, kind == Kind::SemiPermanent);
    v.setAsUInt64(CHANNEL_ORDER, order);
    return v;
}

// An empty change set: only what the test writes is marked set.
inline Variables channelChanges()
{
    Variables v;
    registerChannelVariables(v);
    return v;
}

// The unique identifier follows from the nickname: "anna" gets "uid-anna", so two clients with one
// nickname share an identifier too.
inline Variables clientVars(const std::string& nickname, uint32_t type = 0)
{
    Variables v;
    registerClientVariables(v);
    (void)v.setAsString(CLIENT_NICKNAME, nickname);
    (void)v.setAsString(CLIENT_UNIQUE_IDENTIFIER, "uid-" + nickname);
    v.setAsUInt(CLIENT_TYPE, type);
    return v;
}

inline Variables clientChanges()
{
    Variables v;
    registerClientVariables(v);
    return v;
}

// A model with its default channel (id 1) on a fake server.
struct ModelFixture : ::testing::Test
{
    ModelFixture()
    {
        // Starts as a failure, so a constructor that never writes the code fails the check below.
        ErrorCode error = 0xffff;
        model = std::make_unique<ChanClients>(&owner, error);
        EXPECT_EQ(error, ERROR_ok);
        // Drops whatever building the model noted, so a test starts with empty sets.
        owner.clearNotes();
    }

    uint64_t create(uint64_t parent, const std::string& name, Kind kind = Kind::Permanent, uint64_t order = 0)
    {
        ErrorCode error = 0xffff;
        const uint64_t id = model->createChannel(parent, channelVars(name, kind, order), error);
        EXPECT_EQ(error, ERROR_ok) << name;
        return id;
    }

    uint16_t join(const std::string& nickname, uint64_t channel = 1, uint32_t type = 0)
    {
        ErrorCode error = 0xffff;
        const uint16_t id = model->addClient(channel, clientVars(nickname, type), error);
        EXPECT_EQ(error, ERROR_ok) << nickname;
        return id;
    }

    Channel& channel(uint64_t id)
    {
        Channel* c = model->findChannel(id);
        EXPECT_NE(c, nullptr) << id;
        return *c;
    }

    // Declaration order matters: the model is built last and destroyed first, while its owner and
    // the manual clocks still exist.
    ManualClocks clocks;
    FakeModelOwner owner;
    std::unique_ptr<ChanClients> model;
};

} // namespace xqj::test
