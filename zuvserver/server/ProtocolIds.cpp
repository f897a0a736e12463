/*
 * Converts the client protocol's packet header between its fields and its bytes, either through a
 * TPZQBuffer or straight from raw memory.
 */
#include "zuvserver/server/ProtocolIds.h"

#include "zuvserver/foundation/PZQBuffer.h"

namespace zuv
{

void WriteProtocolHeader(TPZQBuffer& buffer, int16_t msgId, int64_t clientId)
{
    TPZQPacketHeader header;
    header.MessageId = msgId;
    header.ClientId = static_cast<uint64_t>(clientId);
    buffer.WriteHeader(header);
}

// The caller must supply 12 readable bytes; the size field is returned as received, not checked
// against anything.
TProtocolHeader DecodeProtocolHeader(const uint8_t* bytes)
{
    TProtocolHeader h;
    h.msgId = static_cast<int16_t>(GetLE16(bytes));
    h.size = GetLE16(bytes + 2);
    // The low half comes first; both halves are joined unsigned so that no sign bit spreads into
    // the upper one.
    h.clientId = static_cast<int64_t>(static_cast<uint64_t>(GetLE32(bytes + 4)) |
                                      (static_cast<uint64_t>(GetLE32(bytes + 8)) << 32));
    return h;
}

TProtocolHeader ReadProtocolHeader(TPZQBuffer& buffer)
{
    const TPZQPacketHeader header = buffer.ReadHeader();
    return {header.MessageId, header.Size, static_cast<int64_t>(header.ClientId)};
}

} // namespace zuv
