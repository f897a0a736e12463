/*
 * Encodes and decodes packets in a fixed-capacity byte buffer, least significant byte first
 * whatever the host's own order. A typed write lays its value out in a small stack array and hands
 * that to Write; a typed read fetches the same array through Read and rebuilds the value. One
 * position serves both directions, so a buffer that was just filled has to be repositioned before
 * its bytes can be read back.
 */
#include "zuvserver/foundation/PZQBuffer.h"

#include "zuvserver/foundation/crc32.h"

#include <cstring>

namespace zuv {

namespace {

template <typename T> void PutLE(uint8_t* p, T value)
{
    // Going through the unsigned type keeps the shifts well defined for negative values: -2 as
    // int16_t becomes 0xFFFE and is stored as FE FF.
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T> T GetLE(const uint8_t* p)
{
    std::make_unsigned_t<T> v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

} // namespace

bool TrailerCRCPassed(const uint8_t* packet, size_t size)
{
    // The length test must come first: with fewer than four bytes the subtraction would wrap and
    // the read would start outside the packet.
    return size >= PZQCRCSize && GetLE32(packet + size - PZQCRCSize) == CRC32(packet, size - PZQCRCSize);
}

TPZQBuffer::TPZQBuffer(uint16_t bufSize) : FBuffer(new uint8_t[bufSize]()), FMaxSize(bufSize) {}

TPZQBuffer::~TPZQBuffer() = default;

void TPZQBuffer::Clear()
{
    std::memset(FBuffer.get(), 0, FMaxSize);
    FBufPos = 0;
    FSize = 0;
}

void TPZQBuffer::Write(const void* buf, size_t size)
{
    if (size == 0)
        return;
    // Comparing with the room left, rather than adding size to the position, cannot wrap for a
    // huge size. With capacity 100 and position 90, 10 bytes fit and 11 throw.
    if (size > static_cast<size_t>(FMaxSize - FBufPos))
        throw EPZQBufferError("Packet buffer overflow: writing " + std::to_string(size) + " bytes at " +
                              std::to_string(FBufPos) + " of " + std::to_string(FMaxSize));
    std::memcpy(FBuffer.get() + FBufPos, buf, size);
    FBufPos = static_cast<uint16_t>(FBufPos + size);
    // Size only grows here, so going back to overwrite a header keeps the body behind it valid.
    if (FBufPos > FSize)
        FSize = FBufPos;
}

void TPZQBuffer::Read(void* buf, size_t size)
{
    if (size == 0)
        return;
    // Remaining is 0 when the position lies beyond Size, so such a read throws instead of
    // returning stale storage.
    if (size > Remaining())
        throw EPZQBufferError("Read past the end of the packet: " + std::to_string(size) + " bytes at " +
                              std::to_string(FBufPos) + " of " + std::to_string(FSize));
    std::memcpy(buf, FBuffer.get() + FBufPos, size);
    FBufPos = static_cast<uint16_t>(FBufPos + size);
}

void TPZQBuffer::WriteAnsiString(std::string_view value)
{
    // Text and NUL are checked together; otherwise the text could be written before the NUL
    // failed, leaving half a string behind.
    if (value.size() + 1 > static_cast<size_t>(FMaxSize - FBufPos))
        throw EPZQBufferError("Packet buffer overflow: string of " + std::to_string(value.size()) + " bytes");
    Write(value.data(), value.size());
    WriteUInt8(0);
}

std::string TPZQBuffer::ReadAnsiString()
{
    const uint8_t* start = FBuffer.get() + FBufPos;
    // The search stops at Size, so a zero left in the unused storage is not taken for the
    // terminator.
    const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, Remaining()));
    if (nul == nullptr)
        throw EPZQBufferError("Unterminated string at " + std::to_string(FBufPos) + " of " +
                              std::to_string(FSize));
    std::string value(reinterpret_cast<const char*>(start), static_cast<size_t>(nul - start));
    FBufPos = static_cast<uint16_t>(FBufPos + value.size() + 1);
    return value;
}

namespace {
template <typename T> void WriteLE(TPZQBuffer& b, T value)
{
    uint8_t bytes[sizeof(T)];
    PutLE(bytes, value);
    b.Write(bytes, sizeof(T));
}
template <typename T> T ReadLE(TPZQBuffer& b)
{
    uint8_t bytes[sizeof(T)];
    b.Read(bytes, sizeof(T));
    return GetLE<T>(bytes);
}
} // namespace

void TPZQBuffer::WriteInt8(int8_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteUInt8(uint8_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteBool(bool value) { WriteLE<uint8_t>(*this, value ? 1 : 0); }
void TPZQBuffer::WriteInt16(int16_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteUInt16(uint16_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteInt32(int32_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteUInt32(uint32_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteInt64(int64_t value) { WriteLE(*this, value); }
void TPZQBuffer::WriteUInt64(uint64_t value) { WriteLE(*this, value); }

int8_t TPZQBuffer::ReadInt8() { return ReadLE<int8_t>(*this); }
uint8_t TPZQBuffer::ReadUInt8() { return ReadLE<uint8_t>(*this); }
// Accepts every non-zero byte as true, although WriteBool itself stores only 0 or 1.
bool TPZQBuffer::ReadBool() { return ReadLE<uint8_t>(*this) != 0; }
int16_t TPZQBuffer::ReadInt16() { return ReadLE<int16_t>(*this); }
uint16_t TPZQBuffer::ReadUInt16() { return ReadLE<uint16_t>(*this); }
int32_t TPZQBuffer::ReadInt32() { return ReadLE<int32_t>(*this); }
uint32_t TPZQBuffer::ReadUInt32() { return ReadLE<uint32_t>(*this); }
int64_t TPZQBuffer::ReadInt64() { return ReadLE<int64_t>(*this); }
uint64_t TPZQBuffer::ReadUInt64() { return ReadLE<uint64_t>(*this); }

void TPZQBuffer::WriteHeader(const TPZQPacketHeader& header)
{
    // Laid out by hand at offsets 0, 2 and 4, because copying the struct would bring in its
    // alignment padding before ClientId.
    uint8_t bytes[PZQPacketHeaderSize];
    PutLE(bytes, header.MessageId);
    PutLE(bytes + 2, header.Size);
    PutLE(bytes + 4, header.ClientId);
    Write(bytes, sizeof(bytes));
}

TPZQPacketHeader TPZQBuffer::ReadHeader()
{
    uint8_t bytes[PZQPacketHeaderSize];
    Read(bytes, sizeof(bytes));
    TPZQPacketHeader header;
    header.MessageId = GetLE<int16_t>(bytes);
    header.Size = GetLE<uint16_t>(bytes + 2);
    header.ClientId = GetLE<uint64_t>(bytes + 4);
    return header;
}

void TPZQBuffer::SetPosition(uint16_t value)
{
    // The bound is the capacity, not Size, so a writer may skip ahead; a later write then makes
    // the skipped bytes count as valid.
    if (value > FMaxSize)
        throw EPZQBufferError("Position " + std::to_string(value) + " beyond the buffer's capacity");
    FBufPos = value;
}

void TPZQBuffer::SetSize(uint16_t value)
{
    if (value > FMaxSize)
        throw EPZQBufferError("Size " + std::to_string(value) + " beyond the buffer's capacity");
    // Neither the position nor the stored bytes change, so raising Size exposes whatever the
    // storage already holds.
    FSize = value;
}

} // namespace zuv
