/*
 * Keeps the transport state of one client's UDP association: packet ids, keys, traffic and ping
 * figures, the command budget and the published properties. A received packet first gets its
 * generation from getIncomingGeneration; once decrypted, accountIncoming counts it, moves the
 * type's highest id and may move the address later sends go to. On the way out, command ids come
 * from reserveCommandIDs, while prepareVoiceCopy and preparePing collect number, crypto material
 * and destination in one step. These fields are shared under one recursive mutex, so a locking
 * method may call another; flags such as closing and given up are atomics. A connection starts
 * pending with client id 0 and is accepted once, by setClientID.
 */
#include "xqjserver/common/Connection.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <algorithm>
#include <cstring>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "Connection";
// Both the length of the bandwidth ring and the span getBandwidthLastMinute asks for, so the two
// must change together.
constexpr uint32_t kBandwidthHistorySeconds = 60;
// A point of the command budget, which is kept in thousandths of a point.
constexpr uint64_t kPoint = 1000;

// The IPv4 socket address of an endpoint key: its 16 bytes are a sockaddr_in as it stands.
SocketAddress addressOf(const EndpointKey& endpoint)
{
    // Zeroed first, so that whatever a SocketAddress holds beyond the key's 16 bytes has a defined
    // value.
    SocketAddress address{};
    std::memcpy(address.data(), endpoint.bytes().data(), EndpointKey::SIZE);
    return address;
}

std::string dottedAddress(const EndpointKey& endpoint)
{
    const uint8_t* a = endpoint.getAddressBytes();
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

EndpointKey unspecifiedIPv4()
{
    return EndpointKey::fromIPv4({0, 0, 0, 0}, 0);
}

} // namespace

Connection::Connection(const EndpointKey& endpoint, int32_t socketID, std::shared_ptr<SocketData> socket,
                       const SocketAddress& fullAddress)
    : m_SocketID(socketID), m_Endpoint(endpoint), m_FullAddress(fullAddress), m_Socket(std::move(socket)),
      m_Bandwidth(kBandwidthHistorySeconds, 3, getTimeMs())
{
    // The set's variables are registered before anyone can reach the connection, so
    // publishVariables and setConnectionInfo find them in place.
    registerConnectionVariables(m_Properties);
}

// Gives back what this connection still adds to totals that outlive it: its held count in the
// server's policy and its one in the process-wide s_Reviewable. Without the second, anyReviewable
// would stay true after the last busy connection is gone. The budget is null when none was set.
Connection::~Connection()
{
    if (m_Budget)
        m_Budget->remove(m_HeldCount);
    if (m_Reviewable.load(std::memory_order_relaxed))
        s_Reviewable.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<Connection> Connection::makeStatisticsConnection()
{
    return std::make_shared<Connection>(EndpointKey(), 0, nullptr, addressOf(unspecifiedIPv4()));
}

void Connection::installStatisticsConnectionFactory()
{
    VariableDefinitions::setStatisticsConnectionFactory([] { return makeStatisticsConnection(); });
}

uint16_t Connection::getClientID() const
{
    std::lock_guard lock(m_Lock);
    return m_iClientID;
}

bool Connection::hasClientID() const
{
    return getClientID() != 0;
}

bool Connection::setClientID(uint16_t clientID)
{
    // 0 is the mark of a pending connection, so it can never be given as an id.
    XQJ_ASSERT(clientID != 0, kChannel);
    std::lock_guard lock(m_Lock);
    // Two "clientinit" in flight on one connection can both get this far.
    if (m_iClientID != 0)
        return false;
    m_iClientID = clientID;
    // The waits left from the handshake are dropped in the same locked step that makes the
    // connection accepted, so no other thread sees the id together with the old waits.
    clearAckWaits();
    return true;
}

// Needs no lock: the id is const and set in the constructor.
int32_t Connection::getSocketID() const
{
    return m_SocketID;
}

// Returns a copy, since accountIncoming may replace the endpoint at any time. Endpoint and full
// address fetched by two calls can come from before and after such a move; a caller that needs a
// matching pair takes getLock around both or uses preparePing.
EndpointKey Connection::getEndpoint() const
{
    std::lock_guard lock(m_Lock);
    return m_Endpoint;
}

SocketAddress Connection::getFullAddress() const
{
    std::lock_guard lock(m_Lock);
    return m_FullAddress;
}

ErrorCode Connection::setIVPart(const uint8_t* part, CryptoState::IVHalf half)
{
    std::lock_guard lock(m_Lock);
    return m_Crypto.setIVPart(part, half);
}

ErrorCode Connection::initCrypto(const uint8_t* sharedSecret, size_t length,
                                 const std::string& clientPublicKey)
{
    std::lock_guard lock(m_Lock);
    return m_Crypto.initCrypto(sharedSecret, length, clientPublicKey);
}

std::optional<PacketKeyNonce> Connection::getPacketKeyNonce(CryptoDirection direction, uint16_t packetID,
                                                            uint8_t packetType, uint32_t generation)
{
    std::lock_guard lock(m_Lock);
    return m_Crypto.getPacketKeyNonce(direction, packetID, packetType, generation);
}

bool Connection::isCryptoInitComplete() const
{
    std::lock_guard lock(m_Lock);
    return m_Crypto.isCryptoInitComplete();
}

CryptoState::FakeMAC Connection::getFakeMAC() const
{
    // Under the lock after all: the handshake writes it on another worker.
    std::lock_guard lock(m_Lock);
    return m_Crypto.getFakeMAC();
}

std::string Connection::getClientPublicKey() const
{
    std::lock_guard lock(m_Lock);
    return m_Crypto.getClientPublicKey();
}

PacketIdCounter Connection::nextPacketID(uint8_t packetType)
{
    // The type is the index into the counters, so it is checked before the access.
    XQJ_ASSERT(packetType < m_PacketID.size(), kChannel);
    std::lock_guard lock(m_Lock);
    return m_PacketID[packetType].next();
}

PacketIdCounter Connection::reservePacketIDs(uint8_t packetType, uint32_t count)
{
    XQJ_ASSERT(packetType < m_PacketID.size(), kChannel);
    std::lock_guard lock(m_Lock);
    // The kept oldest wait is valid only while the ids in flight run in order within less than
    // half the id space. A jump of any size made here can break that, so the iterator goes back to
    // the end, which means unknown, and the next oldestWait looks it up afresh.
    if (isResendingPacketType(packetType))
    {
        const size_t index = commandIndex(packetType);
        m_OldestWait[index] = m_AckWaitIterList[index].end();
    }
    return m_PacketID[packetType].reserve(count);
}

std::optional<PacketIdCounter> Connection::reserveCommandIDs(uint8_t packetType, uint32_t count)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    PacketIdCounter& counter = m_PacketID[packetType];
    // The counter holds the last id handed out; the cast lets the next one wrap from 65535 to 0.
    const auto first = static_cast<uint16_t>(counter.id + 1);
    // Whether count ids more keep this one within the bound: one a whole round behind is not.
    const auto within = [first, count](uint16_t id)
    {
        // The distance is taken modulo 65536, so it holds across a wrap: first 10 and id 65530
        // give 16. With id equal to first the subtraction would give 0, though that command is a
        // full round old, hence the 65536. Example: oldest 100, first 32000, so 31900 behind; a
        // count of 868 makes exactly 32768 and passes, 869 is refused.
        const uint32_t behind = id == first ? 0x10000u : static_cast<uint16_t>(first - id);
        return uint64_t{behind} + count <= MAX_COMMAND_IDS_OUTSTANDING;
    };
    // Queued commands wait behind every sent one, and both were numbered in order: the oldest
    // is the oldest wait (kept, no walk), without waits the queue's front.
    std::optional<uint16_t> oldest;
    if (const AckWait* wait = oldestWait(index))
    {
        oldest = wait->packetID;
    }
    else if (!m_SendQueue[index].empty())
    {
        oldest = m_SendQueue[index].front().packet->getPacketID();
    }
    // With nothing sent or queued there is no id to collide with, and the bound does not apply.
    // The check comes before reserve, so a refusal leaves the counter untouched.
    if (oldest && !within(*oldest))
        return std::nullopt;
    return counter.reserve(count);
}

bool Connection::prepareVoiceCopy(uint8_t packetType, bool unencrypted, uint32_t bytes, VoiceCopy& copy)
{
    XQJ_ASSERT(packetType == VOICE || packetType == VOICE_WHISPER, kChannel);
    std::lock_guard lock(m_Lock);
    if (m_Closing || m_GivenUp)
        return false;
    // The nonce is made from the id and its generation, so the number must be taken first. When
    // the keys then turn out incomplete, the id stays used up, and the next copy gets the one
    // after it.
    copy.id = m_PacketID[packetType].next();
    if (unencrypted)
    {
        copy.fakeMAC = m_Crypto.getFakeMAC();
    }
    else
    {
        const auto keyNonce = m_Crypto.getPacketKeyNonce(CryptoDirection::ServerToClient, copy.id.id,
                                                         packetType, copy.id.generation);
        if (!keyNonce)
            return false;
        copy.keyNonce = *keyNonce;
    }
    // Counted only after the last point of failure, so a copy that cannot be encrypted does not
    // show up in the traffic figures.
    const StatisticsKind kind = statisticsKindOf(packetType);
    m_PacketsSent[kind] += 1;
    m_BytesSent[kind] += bytes;
    copy.destination = m_FullAddress;
    return true;
}

// Turns a 16-bit id into its generation, which decryption needs, without changing the id state;
// accountIncoming moves the highest id later, once the packet has passed. Commands are measured
// from the last delivered id, other types from the highest received one, but in both cases the
// generation is worked out from the highest received id.
int32_t Connection::getIncomingGeneration(uint16_t packetID, uint8_t packetType)
{
    XQJ_ASSERT(packetType < m_IncomingID.size(), kChannel);
    std::lock_guard lock(m_Lock);
    const PacketIdCounter& highest = m_IncomingID[packetType];
    if (isResendingPacketType(packetType))
    {
        const uint16_t delivered = m_LastDeliveredID[commandIndex(packetType)];
        // Adding 8192 shifts the signed 16-bit distance so that one comparison checks both ends of
        // the window. With 10000 delivered, id 1809 becomes 10001, distance 1, and is kept, while
        // 1808 gives 0 and is dropped. On the far side, 34575 gives 32767 and is kept, and 34576
        // wraps to a negative distance and is dropped.
        if (idDistance(static_cast<uint16_t>(packetID + 8192), delivered) <= 0)
        {
            // A client resending old commands would otherwise fill the log.
            const uint64_t now = getTimeMs();
            if (!m_LastArrivalWarning || spanPassed(now, *m_LastArrivalWarning, 1000))
            {
                m_LastArrivalWarning = now;
                logMessage("Resending packet missed arrival window", LogLevel_WARNING, kChannel);
            }
            return -1;
        }
    }
    else if (idDistance(static_cast<uint16_t>(packetID + 8192), highest.id) < 0)
    {
        return -1;
    }
    return highest.generationOf(packetID);
}

bool Connection::accountIncoming(uint8_t packetType, uint16_t packetID, uint32_t byteCount,
                                 const EndpointKey& sender, bool verified, const SocketAddress* senderAddress)
{
    XQJ_ASSERT(packetType < m_IncomingID.size(), kChannel);
    const StatisticsKind kind = statisticsKindOf(packetType);
    std::lock_guard lock(m_Lock);
    m_PacketsReceived[kind] += 1;
    m_BytesReceived[kind] += byteCount;

    PacketIdCounter& highest = m_IncomingID[packetType];
    bool addressChanged = false;
    // Must run before advanceTo, as it compares with the highest id so far. The distance of at
    // least 1 keeps a late or repeated datagram from the client's former address from pulling our
    // sends back there.
    if (verified && idDistance(packetID, highest.id) >= 1 && !(sender == m_Endpoint))
    {
        // Compares the four address bytes alone: a new port moves the destination too, but is not
        // reported as an address change.
        addressChanged = std::memcmp(sender.getAddressBytes(), m_Endpoint.getAddressBytes(), 4) != 0;
        m_Endpoint = sender;
        m_FullAddress = senderAddress != nullptr ? *senderAddress : addressOf(sender);
    }

    // The window is first moved on by the ids skipped, then this packet is marked by its distance
    // behind the highest id. With the highest at 100, the arrival of 103 marks offset 0; a late
    // 101 after it marks offset 2. Marking before moving would put the mark on the wrong id.
    const uint32_t steps = highest.advanceTo(packetID);
    if (!isResendingPacketType(packetType))
    {
        m_LossWindow[packetType].advance(steps, m_ClientToServerLoss[kind],
                                         m_ClientToServerLoss[STATISTICS_TOTAL]);
        m_LossWindow[packetType].markReceived(static_cast<uint16_t>(highest.id - packetID));
    }
    return addressChanged;
}

// Accepts the three stored kinds and the total, which readCounter and rates add up; a higher value
// would index past the arrays.
uint32_t Connection::checkedKind(uint32_t kind)
{
    XQJ_ASSERT(kind <= STATISTICS_TOTAL, kChannel);
    return kind;
}

void Connection::countSent(uint8_t packetType, uint64_t bytes, uint64_t packets)
{
    const StatisticsKind kind = statisticsKindOf(packetType);
    std::lock_guard lock(m_Lock);
    m_PacketsSent[kind] += packets;
    m_BytesSent[kind] += bytes;
}

void Connection::addReceivedCounts(uint8_t packetType, uint64_t bytes, uint64_t packets)
{
    const StatisticsKind kind = statisticsKindOf(packetType);
    m_PacketsReceived[kind] += packets;
    m_BytesReceived[kind] += bytes;
}

namespace
{

// The total is not stored but summed at each read, so the code that counts has one slot to update
// and the two cannot drift apart.
uint64_t readCounter(const std::array<uint64_t, 3>& counters, uint32_t kind)
{
    return kind == STATISTICS_TOTAL ? counters[0] + counters[1] + counters[2] : counters[kind];
}

} // namespace

uint64_t Connection::getPacketsSent(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return readCounter(m_PacketsSent, checkedKind(kind));
}

uint64_t Connection::getBytesSent(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return readCounter(m_BytesSent, checkedKind(kind));
}

uint64_t Connection::getPacketsReceived(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return readCounter(m_PacketsReceived, checkedKind(kind));
}

uint64_t Connection::getBytesReceived(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return readCounter(m_BytesReceived, checkedKind(kind));
}

float Connection::getClientToServerLoss(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return m_ClientToServerLoss[checkedKind(kind)];
}

void Connection::sampleBandwidth(uint64_t time)
{
    std::lock_guard lock(m_Lock);
    // Hands over the running totals, not the traffic since the last sample; the rates come from
    // the calculator.
    m_Bandwidth.addSample(time, m_BytesReceived, m_BytesSent);
}

namespace
{

// Adds up the chosen kind, or all three for the total, as (received, sent). Each rate is converted
// to an integer before it is added, so the total equals the sum of what three single-kind calls
// return.
std::pair<uint64_t, uint64_t> rates(const BandwidthCalculator& bandwidth, uint32_t kind, uint32_t span)
{
    std::pair<uint64_t, uint64_t> result{0, 0};
    for (uint32_t k = 0; k < 3; ++k)
    {
        if (kind != STATISTICS_TOTAL && k != kind)
            continue;
        result.first += static_cast<uint64_t>(bandwidth.getReceivedRate(span, k));
        result.second += static_cast<uint64_t>(bandwidth.getSentRate(span, k));
    }
    return result;
}

} // namespace

std::pair<uint64_t, uint64_t> Connection::getBandwidthLastSecond(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return rates(m_Bandwidth, checkedKind(kind), 1);
}

std::pair<uint64_t, uint64_t> Connection::getBandwidthLastMinute(uint32_t kind) const
{
    std::lock_guard lock(m_Lock);
    return rates(m_Bandwidth, checkedKind(kind), kBandwidthHistorySeconds);
}

void Connection::addPendingPing(uint16_t pingID)
{
    std::lock_guard lock(m_Lock);
    m_Ping.addPendingPing(pingID);
}

void Connection::notePingSent(uint16_t pingID)
{
    std::lock_guard lock(m_Lock);
    m_Ping.notePingSent(pingID);
}

void Connection::expireLostPings()
{
    const uint64_t now = getTimeMs();
    std::lock_guard lock(m_Lock);
    expireLostPingsLocked(now);
}

void Connection::expireLostPingsLocked(uint64_t now)
{
    // The wait is passed twice, as the time since the ping began waiting and since its last send:
    // a ping is not sent again, so the two are the same. Called with the lock held, which
    // heldAgainstMs and the ping list rely on.
    m_Ping.expireLostPings(now, [this, now](uint64_t waited) { return heldAgainstMs(now, waited, waited); });
}

uint16_t Connection::passSecond(uint64_t time)
{
    // The ping waits are measured against the clock now, while the bandwidth sample carries the
    // time the caller gave its pass.
    const uint64_t now = getTimeMs();
    std::lock_guard lock(m_Lock);
    if (m_iClientID == 0)
        return 0;
    m_Bandwidth.addSample(time, m_BytesReceived, m_BytesSent);
    expireLostPingsLocked(now);
    return m_iClientID;
}

bool Connection::preparePing(uint32_t bytes, PingStamp& stamp)
{
    std::lock_guard lock(m_Lock);
    if (m_Closing)
        return false;
    stamp.id = m_PacketID[PING].next();
    stamp.fakeMAC = m_Crypto.getFakeMAC();
    // The pong is awaited before the caller has anything to send, so even an immediate answer
    // finds its entry. If the datagram goes out later than this, notePingSent corrects the time.
    m_Ping.addPendingPing(stamp.id.id);
    const StatisticsKind kind = statisticsKindOf(PING);
    m_PacketsSent[kind] += 1;
    m_BytesSent[kind] += bytes;
    stamp.endpoint = m_Endpoint;
    stamp.destination = m_FullAddress;
    return true;
}

uint32_t Connection::getLostPingCount() const
{
    std::lock_guard lock(m_Lock);
    return m_Ping.getLostPingCount();
}

void Connection::pongReceived(uint16_t pingID, uint64_t arrivedAt)
{
    std::lock_guard lock(m_Lock);
    m_Ping.pongReceived(pingID, arrivedAt);
}

void Connection::addPingSample(uint32_t milliseconds)
{
    std::lock_guard lock(m_Lock);
    m_Ping.addPingSample(milliseconds);
}

int32_t Connection::getPing() const
{
    std::lock_guard lock(m_Lock);
    return m_Ping.getPing();
}

float Connection::getPingDeviation() const
{
    std::lock_guard lock(m_Lock);
    return m_Ping.getPingDeviation();
}

int32_t Connection::getResendTimeout(int32_t resendCount) const
{
    std::lock_guard lock(m_Lock);
    return m_Ping.getResendTimeout(resendCount);
}

uint32_t Connection::getResendBackoff() const
{
    std::lock_guard lock(m_Lock);
    return m_Ping.getBackoff();
}

void Connection::markCommandReceived()
{
    std::lock_guard lock(m_Lock);
    m_CommandTimer.restart();
}

bool Connection::isCommandTimeoutElapsed() const
{
    std::lock_guard lock(m_Lock);
    return m_CommandTimer.hasElapsed(COMMAND_TIMEOUT_MS);
}

bool Connection::isPendingLifetimeOver() const
{
    std::lock_guard lock(m_Lock);
    // The id and the age are read under the same lock that setClientID takes, so a connection
    // accepted just in time is not reported as overdue.
    return m_iClientID == 0 && m_ConnectedSince.hasElapsed(PENDING_LIFETIME_MS);
}

uint64_t Connection::getOpenedAt() const
{
    std::lock_guard lock(m_Lock);
    return m_ConnectedSince.stamp();
}

// A leaky bucket: accepted commands fill it, time empties it. With a block of 150 and 5 points a
// second, a level of 130 refuses a command of 25, since 155 is above 150; one second later the
// level is 125, and the same command fills it to exactly 150 and is taken.
bool Connection::takeCommandPoints(uint64_t nowMs, uint32_t points, uint32_t reducePerSecond, uint32_t block,
                                   bool& firstRefusal)
{
    firstRefusal = false;
    if (block == 0)
        return true;
    // The clamp to the block lets a command that costs more than the whole block pass once the
    // budget is empty enough; unclamped, it would be refused for ever. The block is at least 1
    // here, as std::clamp needs its lower bound not above the upper.
    const uint64_t cost = std::clamp<uint64_t>(points, 1, block) * kPoint;
    std::lock_guard lock(m_Lock);
    // The drain is kept even when the command is then refused; only the cost is left out.
    drainCommandPoints(nowMs, reducePerSecond);
    if (m_CommandPoints + cost > static_cast<uint64_t>(block) * kPoint)
    {
        // True for the first refusal alone, as the mark is set right after and accepted commands
        // do not clear it.
        firstRefusal = !m_FloodingLogged;
        m_FloodingLogged = true;
        return false;
    }
    m_CommandPoints += cost;
    return true;
}

bool Connection::takePiecePoint(uint64_t nowMs, uint32_t reducePerSecond, uint32_t block)
{
    if (block == 0)
        return true;
    std::lock_guard lock(m_Lock);
    drainCommandPoints(nowMs, reducePerSecond);
    // The level after the piece must stay within half the block: with a block of 10, a level of 4
    // points passes and reaches 5, anything above 4 waits. An empty budget skips the test, because
    // with a block of 1 half is 500 thousandths and a piece of 1000 could never pass.
    if (m_CommandPoints != 0 && m_CommandPoints + kPoint > static_cast<uint64_t>(block) * kPoint / 2)
        return false;
    m_CommandPoints += kPoint;
    return true;
}

// Lowers the level for the time gone by and moves the time stamp along, so no span is drained
// twice. At 4 points a second, 250 ms drain 1000 thousandths, one point. The caller holds the
// lock.
void Connection::drainCommandPoints(uint64_t nowMs, uint32_t reducePerSecond)
{
    // Milliseconds times points a second: thousandths of a point. A clock set back drains all.
    const uint64_t span = msSince(nowMs, m_CommandPointsAt);
    // A very long span could overflow the product and drain too little, so it saturates at the
    // maximum instead. The test for a rate of 0 guards the division; at that rate nothing drains.
    const uint64_t drained =
        reducePerSecond != 0 && span > UINT64_MAX / reducePerSecond ? UINT64_MAX : span * reducePerSecond;
    // The level stops at 0, so idle time saves up no credit beyond an empty budget.
    m_CommandPoints = drained >= m_CommandPoints ? 0 : m_CommandPoints - drained;
    m_CommandPointsAt = nowMs;
}

// Works without the lock: of several workers that read the same last time, the exchange lets one
// through, and the others find it changed and stay quiet. The strong form is used because the weak
// one may fail without a rival and lose the turn.
bool Connection::takeInvalidVoiceLogTurn(uint64_t now)
{
    uint64_t last = m_LastInvalidVoiceLog.load(std::memory_order_relaxed);
    // A clock that went back counts as a second passed, so the log never falls silent for good.
    if (last != 0 && !spanPassed(now, last, 1000))
        return false;
    // A time of 0 is stored as 1, as 0 stands for never logged and would allow the next call at
    // once.
    return m_LastInvalidVoiceLog.compare_exchange_strong(last, now == 0 ? 1 : now, std::memory_order_relaxed);
}

bool Connection::isClosingExpired(uint64_t now) const
{
    if (!m_Closing)
        return false;
    const uint64_t start = m_ClosingStart;
    // The extra millisecond makes the limit exclusive: 5000 ms after closing began is not expired
    // yet, 5001 ms is.
    return spanPassed(now, start, CLOSING_TIMEOUT_MS + 1);
}

Variables Connection::publishVariables()
{
    std::lock_guard lock(m_Lock);
    m_Properties.setAsUInt64(2, m_ConnectedSince.elapsed());
    (void)m_Properties.setAsString(4, dottedAddress(m_Endpoint));
    m_Properties.setAsUInt(5, m_Endpoint.getPort());
    // The four loss kinds go to slots 32 to 35 in order, the total last.
    for (uint64_t kind = 0; kind < 4; ++kind)
        m_Properties.setAsDouble(32 + kind, m_ClientToServerLoss[kind]);
    return m_Properties;
}

std::string Connection::publishVariablesAsParams(uint32_t flagMask)
{
    // Held across both steps, so the text shows the figures just written. publishVariables takes
    // the lock again, which the recursive mutex allows.
    std::lock_guard lock(m_Lock);
    (void)publishVariables();
    return m_Properties.toParamString(flagMask);
}

ErrorCode Connection::setConnectionInfo(ParamParser& params)
{
    std::lock_guard lock(m_Lock);
    const ErrorCode error = m_Properties.setFromParams(params);
    // A report that was refused leaves the time of the last good one alone, so it cannot make old
    // figures look fresh.
    if (error != ERROR_ok)
        return error;
    m_LastReportTime = getTimeMs();
    return ERROR_ok;
}

bool Connection::isConnectionInfoFresh() const
{
    std::lock_guard lock(m_Lock);
    // False until a first report came. The extra millisecond keeps a report fresh up to and
    // including 700 ms of age.
    return m_LastReportTime && !spanPassed(getTimeMs(), *m_LastReportTime, CONNECTION_INFO_FRESH_MS + 1);
}

// Reads the figures only to check that each is there and converts, stopping at the first that does
// not; being static, it touches no connection state.
ErrorCode Connection::setServerToClientPacketLoss(ParamParser& params)
{
    for (const char* key :
         {"connection_server2client_packetloss_speech", "connection_server2client_packetloss_keepalive",
          "connection_server2client_packetloss_control", "connection_server2client_packetloss_total"})
    {
        (void)params.getFloat(key);
        if (params.getLastError() != ERROR_ok)
            return params.getLastError();
    }
    return ERROR_ok;
}

std::string Connection::toString() const
{
    std::lock_guard lock(m_Lock);
    // The id decides the wording, as 0 means not accepted yet. One lock over the whole text keeps
    // id, address and wait count from the same moment.
    std::string text = m_iClientID != 0 ? "Accepted Connection(" + std::to_string(m_iClientID) + ")"
                                        : std::string("Pending Connection");
    text += ", to: " + dottedAddress(m_Endpoint) + ":" + std::to_string(m_Endpoint.getPort()) +
            ", socketID: " + std::to_string(m_SocketID);
    if (m_Closing)
    {
        text += ", timeSinceShutdown = " + std::to_string(m_ClosingStart.load()) +
                ", currentTime = " + std::to_string(getTimeMs()) +
                ", #COMMAND Waiters: " + std::to_string(m_AckWaitIterList[0].size());
    }
    return text;
}

} // namespace xqj
