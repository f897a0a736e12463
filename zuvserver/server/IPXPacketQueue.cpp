/*
 * Passes packets between two threads through a fixed set of slots allocated up front, so a full
 * queue drops packets instead of growing.
 */
#include "zuvserver/server/IPXPacketQueue.h"

#include <algorithm>
#include <cstring>

namespace zuv
{

TIPXPacketQueue::TIPXPacketQueue(int slots) : TPZQSyncObjectList<TPacket>(true)
{
    for (int i = 0; i < slots; ++i)
        Add(std::make_unique<TPacket>());
}

bool TIPXPacketQueue::getPacketAvailable(int idx) const
{
    std::lock_guard lock(FCS);
    const TPacket* slot = Items(idx);
    return slot && slot->available;
}

void TIPXPacketQueue::setPacketAvailable(int idx, bool value)
{
    std::lock_guard lock(FCS);
    if (TPacket* slot = Items(idx))
        slot->available = value;
}

bool TIPXPacketQueue::Push(bool bad, int32_t time, int remotenode, const uint8_t* data, size_t size)
{
    std::lock_guard lock(FCS);
    // The lowest free slot wins, so slot order is not arrival order: if slots 0 and 1 are taken
    // and 0 is freed, the next packet lands in 0, ahead of the older one in 1.
    for (TPacket* slot : FItems)
    {
        if (!slot->available)
            continue;
        slot->bad = bad;
        slot->time = time;
        slot->remotenode = remotenode;
        // Longer data is cut to the slot: 1400 bytes are stored as 1384.
        slot->size = std::min(size, slot->pkt.size());
        std::memcpy(slot->pkt.data(), data, slot->size);
        slot->available = false;
        return true;
    }
    return false;
}

} // namespace zuv
