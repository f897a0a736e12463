#include "xqjserver/common/PacketIdCounter.h"

namespace xqj
{

PacketIdCounter PacketIdCounter::next()
{
    ++id;
    if (id == 0)
        ++generation;
    return *this;
}

PacketIdCounter PacketIdCounter::reserve(uint32_t count)
{
    const PacketIdCounter first = next();
    const uint32_t further = count == 0 ? 0 : count - 1;
    const uint32_t sum = static_cast<uint32_t>(id) + further;
    id = static_cast<uint16_t>(sum);
    generation += sum >> 16;
    return first;
}

int32_t PacketIdCounter::generationOf(uint16_t packetID) const
{
    // 32-bit arithmetic throughout: before the first packet the generation is all ones, which
    // reads as -1 (drop) and turns into 0 for the first id after it.
    const int32_t distance = idDistance(packetID, id);
    if (distance < 0 && packetID > id)
        return generation > 0 ? static_cast<int32_t>(generation - 1) : -1;
    if (distance > 0 && packetID < id)
        return static_cast<int32_t>(generation + 1);
    return static_cast<int32_t>(generation);
}

uint32_t PacketIdCounter::advanceTo(uint16_t packetID)
{
    const int32_t distance = idDistance(packetID, id);
    if (distance <= 0)
        return 0;
    const uint32_t sum = static_cast<uint32_t>(id) + static_cast<uint32_t>(distance);
    id = static_cast<uint16_t>(sum);
    generation += sum >> 16;
    return static_cast<uint32_t>(distance);
}

} // namespace xqj
