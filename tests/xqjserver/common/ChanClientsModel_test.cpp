// Random sequences of channel and client operations, with the model's invariants checked
// after every step and refused operations checked to change nothing.
#include "ModelTestSupport.h"

#include <map>
#include <random>
#include <sstream>
#include <vector>

namespace xqj::test
{
namespace
{

// Everything observable of the tree and the clients, to compare before and after a refusal.
std::string fingerprint(const ChanClients& model)
{
    // The channels are written in display order and the clients follow with the channel they sit
    // in, so a reordered tree or a moved client changes the text just as a changed property does.
    std::ostringstream out;
    std::vector<uint64_t> ids;
    model.getOrderedChannelIDList(ids);
    for (uint64_t id : ids)
        out << model.getChannelString(id) << "\n";
    std::vector<uint16_t> clients;
    model.getClientIDList(clients);
    for (uint16_t id : clients)
        out << model.findClient(id)->getInfoString() << " in " << model.findClient(id)->getChannelID()
            << "\n";
    return out.str();
}

// The chain is walked first, then the id map, then each sub-channel in turn as a container of its
// own. seen is shared by the whole recursion, so a channel reachable through two parents is
// caught. A failed ASSERT leaves just the current call; the test loop ends the run.
void checkContainer(const ChanClients& model, const ChannelContainer& container, const Channel* parent,
                    std::set<uint64_t>& seen)
{
    // The display chain holds every sub-channel once, each ordered after its predecessor.
    size_t chained = 0;
    const Channel* prev = nullptr;
    for (const Channel* c = container.getFirstSubchannel(); c != nullptr; c = c->getNextChannel())
    {
        // The count goes up before it is compared, so a looped chain ends the walk instead of
        // spinning: with three sub-channels, the fourth visit fails.
        ASSERT_LE(++chained, container.getSubchannels().size()) << "cycle in the display chain";
        EXPECT_EQ(c->getPrevChannel(), prev);
        // CHANNEL_ORDER must repeat the link as an id: a chain of 5 then 7 has to carry the orders
        // 0 and 5.
        EXPECT_EQ(c->getAsUInt64(CHANNEL_ORDER), prev ? prev->getChannelID() : 0u);
        prev = c;
    }
    EXPECT_EQ(chained, container.getSubchannels().size());

    for (const auto& [id, c] : container.getSubchannels())
    {
        EXPECT_TRUE(seen.insert(id).second) << "channel " << id << " linked twice";
        EXPECT_EQ(model.findChannel(id), c);
        EXPECT_EQ(c->getParentChannel(), parent);
        EXPECT_EQ(container.findSubchannelByName(c->getAsString(CHANNEL_NAME)), id);
        if (parent != nullptr && c->isPermanent())
        {
            EXPECT_TRUE(parent->isPermanent()) << "permanent " << id << " under non-permanent";
        }
        // (An edit may turn a child of a temporary channel semi-permanent: that is not checked.)
        EXPECT_EQ(validateChannelVariables(*c), ERROR_ok);
        // Only the parent and the client ids of the snapshot are compared. Its subChannelIds
        // covers the whole subtree and can lag behind when a deeper descendant is created, so it
        // is no invariant.
        EXPECT_EQ(c->getSnapshot().parentChannelId, parent ? parent->getChannelID() : 0u);

        std::vector<uint16_t> clientIds;
        c->getClientIDList(clientIds);
        EXPECT_EQ(c->getSnapshot().clientIds, std::set<uint16_t>(clientIds.begin(), clientIds.end()));
        for (uint16_t clientId : clientIds)
        {
            const Client* client = model.findClient(clientId);
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->getChannel(), c);
        }
        checkContainer(model, *c, c, seen);
    }
}

void checkInvariants(const ChanClients& model)
{
    std::set<uint64_t> seen;
    // The model is itself the root container. Top-level channels have a null parent, which their
    // snapshots give as id 0.
    checkContainer(model, model, nullptr, seen);
    std::vector<uint64_t> ids;
    model.getChannelIDList(ids);
    // The ids reached through the links must equal the model's own list, which catches a channel
    // that is still listed but hangs under no parent.
    EXPECT_EQ(seen, std::set<uint64_t>(ids.begin(), ids.end()));
    EXPECT_EQ(model.getChannelCount(), ids.size());

    int defaults = 0;
    for (uint64_t id : ids)
        defaults += model.findChannel(id)->isDefault();
    EXPECT_EQ(defaults, 1);
    ASSERT_NE(model.getDefaultChannel(), nullptr);
    EXPECT_TRUE(model.getDefaultChannel()->isDefault());

    std::vector<uint16_t> clients;
    model.getClientIDList(clients);
    EXPECT_EQ(model.getClientCount(), clients.size());
    std::set<std::string> nicknames;
    for (uint16_t id : clients)
    {
        const Client* client = model.findClient(id);
        ASSERT_NE(client->getChannel(), nullptr);
        EXPECT_TRUE(client->getChannel()->hasClient(id));
        // Sitting in a channel implies a subscription to it, while the reverse does not hold: a
        // client may stay subscribed to a channel it has left.
        EXPECT_TRUE(client->isSubscribedTo(client->getChannelID()));
        EXPECT_EQ(client->getSnapshot().channelId, client->getChannelID());
        EXPECT_TRUE(nicknames.insert(client->getVariables().getAsString(CLIENT_NICKNAME)).second);
        for (uint16_t muted : client->getSnapshot().mutedClientIds)
            EXPECT_NE(model.findClient(muted), nullptr) << "a departed client is still muted";
    }
}

class RandomModel : public ModelFixture, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(RandomModel, InvariantsHoldAndRefusalsChangeNothing)
{
    // The seed and step printed on failure replay the same sequence with the same build. Several
    // draws happen inside one argument list, where the compiler chooses the order of evaluation.
    std::mt19937 rng(GetParam());
    // The modulo needs a non-empty vector. The unused ids appended below guarantee that for the
    // clients, whose list may be empty, and also feed in unknown ids.
    auto pick = [&](auto& v) { return v[rng() % v.size()]; };
    // Six names for a growing tree make clashes between siblings frequent, so the refusal of
    // duplicates is exercised often.
    const std::vector<std::string> names{"A", "B", "C", "D", "E", "F"};
    const std::vector<Kind> kinds{Kind::Temporary, Kind::SemiPermanent, Kind::Permanent};
    int refused = 0;

    for (int step = 0; step < 600; ++step)
    {
        std::vector<uint64_t> channels;
        model->getChannelIDList(channels);
        channels.push_back(4242); // an id not in use
        std::vector<uint16_t> clients;
        model->getClientIDList(clients);
        clients.push_back(999);
        const std::string before = fingerprint(*model);
        ErrorCode error = ERROR_ok;
        bool mayChangeOnError = false;

        switch (rng() % 9)
        {
        // Creation holds two of the nine cases against one for deletion, which helps the tree to
        // grow.
        case 0:
        case 1:
        {
            Variables props = channelVars(pick(names), pick(kinds), rng() % 3 == 0 ? pick(channels) : 0);
            if (rng() % 10 == 0)
                props.setAsBool(CHANNEL_FLAG_DEFAULT, true);
            (void)model->createChannel(rng() % 4 == 0 ? 0 : pick(channels), props, error);
            break;
        }
        case 2:
        {
            Variables changes = channelChanges();
            switch (rng() % 4)
            {
            case 0:
                (void)changes.setAsString(CHANNEL_NAME, pick(names));
                break;
            case 1:
                changes.setAsUInt64(CHANNEL_ORDER, rng() % 2 ? 0 : pick(channels));
                break;
            case 2:
            {
                // Both flags are written together so that a former kind is cleared: a set with
                // both flags on is invalid whatever else it holds.
                const Kind k = pick(kinds);
                changes.setAsBool(CHANNEL_FLAG_PERMANENT, k == Kind::Permanent);
                changes.setAsBool(CHANNEL_FLAG_SEMI_PERMANENT, k == Kind::SemiPermanent);
                break;
            }
            case 3:
                changes.setAsBool(CHANNEL_FLAG_DEFAULT, rng() % 2 == 0);
                break;
            }
            error = model->editChannel(pick(channels), changes);
            break;
        }
        case 3:
            error = model->moveChannel(pick(channels), rng() % 3 == 0 ? 0 : pick(channels),
                                       rng() % 2 ? 0 : pick(channels));
            break;
        case 4:
            error = model->deleteChannel(pick(channels));
            break;
        case 5:
            (void)model->addClient(pick(channels), clientVars(std::string("n").append(std::to_string(rng() % 40))), error);
            mayChangeOnError = error == 0x0300; // the id sequence has advanced
            break;
        case 6:
        {
            const uint16_t id = pick(clients);
            // delClient reports no error, so the unused id is skipped rather than expected to be
            // refused.
            if (id != 999)
                model->delClient(id);
            break;
        }
        case 7:
            error = model->moveClient(pick(clients), pick(channels));
            break;
        case 8:
        {
            std::vector<uint16_t> notFound;
            // The two targets are drawn independently, so the list may repeat an id, name the
            // muting client itself or hold the unused 999.
            error = model->muteClients(pick(clients), {pick(clients), pick(clients)}, notFound);
            break;
        }
        }
        if (error != ERROR_ok && !mayChangeOnError)
        {
            ++refused;
            EXPECT_EQ(fingerprint(*model), before) << "step " << step << " error " << error;
        }
        checkInvariants(*model);
        // EXPECT failures do not stop a test, so the run is ended here at the first bad step,
        // before later steps pile up follow-on errors.
        if (::testing::Test::HasFailure())
            FAIL() << "seed " << GetParam() << " step " << step;
    }
    // Without a single refusal the comparison above would never have run and the test would prove
    // little.
    EXPECT_GT(refused, 0);
    EXPECT_GT(model->getChannelCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomModel, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

} // namespace
} // namespace xqj::test
