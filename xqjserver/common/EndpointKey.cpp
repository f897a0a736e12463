/*
 * Packs a socket address into a fixed byte array and compares, orders and prints it from there.
 * Equality and ordering look at the same first 8 bytes, so a sorted map and operator== agree on
 * which endpoints are the same.
 */
#include "xqjserver/common/EndpointKey.h"

#include "xqjserver/common/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace xqj
{

namespace
{

constexpr uint16_t kFamilyIPv4 = 2;

} // namespace

EndpointKey::EndpointKey(const void* socketAddress, size_t length)
{
    std::memcpy(m_Bytes.data(), socketAddress, std::min(length, SIZE));
}

EndpointKey EndpointKey::fromIPv4(const std::array<uint8_t, 4>& address, uint16_t port)
{
    EndpointKey key;
    // The family is in host order, as the socket layer writes it.
    std::memcpy(key.m_Bytes.data(), &kFamilyIPv4, sizeof kFamilyIPv4);
    putBE16(key.m_Bytes.data() + 2, port);
    std::copy(address.begin(), address.end(), key.m_Bytes.begin() + 4);
    return key;
}

uint16_t EndpointKey::getFamily() const
{
    uint16_t family = 0;
    std::memcpy(&family, m_Bytes.data(), sizeof family);
    return family;
}

uint16_t EndpointKey::getPort() const
{
    return getBE16(m_Bytes.data() + 2);
}

std::string EndpointKey::toString() const
{
    const uint8_t* a = getAddressBytes();
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]) + ":" + std::to_string(getPort());
}

bool EndpointKey::operator==(const EndpointKey& other) const
{
    return std::equal(m_Bytes.begin(), m_Bytes.begin() + 8, other.m_Bytes.begin());
}

bool EndpointKey::operator<(const EndpointKey& other) const
{
    const auto key = [](const EndpointKey& k)
    {
        const uint8_t* b = k.m_Bytes.data();
        // Reading the network-order port as little-endian makes the order differ from the numeric
        // one: port 256 (bytes 01 00) gives 1 and port 1 (bytes 00 01) gives 256, so 256 sorts
        // first.
        return std::make_tuple(getLE16(b + 2), b[4], b[5], b[6], b[7], k.getFamily());
    };
    return key(*this) < key(other);
}

} // namespace xqj
