#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace xqj
{

// A voice peer's identity in the transport: the first 16 bytes of its socket address as the
// receive filled them in. Family (16-bit, host order), port (network order), 4 address bytes
// (network order), then 8 bytes that are zero for IPv4 and never compared.
class EndpointKey
{
public:
    static constexpr size_t SIZE = 16;

    EndpointKey() = default;
    // Copies the first 16 bytes of a socket address (fewer when it is shorter; the rest stays 0).
    EndpointKey(const void* socketAddress, size_t length);
    // An IPv4 endpoint from the address bytes in network order and the port as a number.
    [[nodiscard]] static EndpointKey fromIPv4(const std::array<uint8_t, 4>& address, uint16_t port);

    [[nodiscard]] uint16_t getFamily() const;
    [[nodiscard]] uint16_t getPort() const;
    [[nodiscard]] const uint8_t* getAddressBytes() const { return m_Bytes.data() + 4; }
    [[nodiscard]] const std::array<uint8_t, SIZE>& bytes() const { return m_Bytes; }
    // "a.b.c.d:port" for log lines.
    [[nodiscard]] std::string toString() const;

    // Port, address bytes and family; the 8 further bytes do not count.
    [[nodiscard]] bool operator==(const EndpointKey& other) const;
    // For the endpoint map: the two port bytes as a little-endian number, then the address bytes
    // in order, then the family.
    [[nodiscard]] bool operator<(const EndpointKey& other) const;

private:
    std::array<uint8_t, SIZE> m_Bytes{};
};

} // namespace xqj
