// What a voice client sends, read as the receive path reads it: validity, the voice check and
// every voice and whisper accessor, decryption, dummy-command recognition, decompression of a
// single command, and the reassembly of a run of fragments. The mode byte picks one datagram
// or a run of fragments.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingVoicePacket.h"

#include <memory>
#include <vector>

namespace
{

const xqj::EndpointKey kEndpoint = xqj::EndpointKey::fromIPv4({127, 0, 0, 1}, 9987);

void Voice(xqj::IncomingPacket& p)
{
    // The gate for everything below: the accessors are read only once the voice check has passed.
    if (!p.checkVoice())
        return;
    const size_t size = p.getPacketSize();
    FuzzCheck(p.getVoiceData() >= p.getData() &&
                  p.getVoiceData() + p.getVoiceDataSize() <= p.getData() + size,
              "the voice frames lie inside the datagram");
    // The count is tested first, which keeps the modulo from dividing by zero.
    FuzzCheck(p.getNumberVoicePackets() > 0 && p.getVoiceDataSize() % p.getNumberVoicePackets() == 0,
              "the frames are of equal length");
    FuzzCheck(p.getCodec() <= xqj::CODEC_CELT_MONO, "a known codec");
    if (p.getType() == xqj::VOICE_WHISPER)
    {
        FuzzCheck(p.hasWhisperHeader() && p.getWhisperHeaderSize() <= size,
                  "the targets lie inside the datagram");
        if (p.isChannelClientTarget())
        {
            // Both lists start empty, so their sizes afterwards are exactly what the readers added
            // and can be compared with the announced counts.
            std::vector<uint64_t> channels;
            std::vector<uint16_t> clients;
            p.getWhisperChannelIDs(channels);
            p.getWhisperClientIDs(clients);
            FuzzCheck(channels.size() == p.getWhisperChannelCount() &&
                          clients.size() == p.getWhisperClientCount(),
                      "every target is read");
        }
        else
            (void)(p.getWhisperTargetType() + p.getWhisperTargetMode() + p.getWhisperTargetID());
    }
    // Routing copies the fields into one packet per listener.
    xqj::OutgoingVoicePacket out(p.getVoiceData(), p.getVoiceDataSize(), 1, p.getVoicePacketID(), 2,
                                 p.getCodec(), p.getCodecExtra(), p.getNumberVoicePackets(), true,
                                 p.getVoiceTrailerByte(), p.getType() == xqj::VOICE_WHISPER);
    // An upper bound, not an exact size: 100 bytes of voice data allow at most 118 bytes in the
    // routed packet.
    FuzzCheck(out.getPacketSize() <= 11 + 6 + p.getVoiceDataSize() + 1, "the routed packet has its layout");
    // Comes after the size check, so that check sees the packet as it was built.
    out.stripVoiceTrailer();
}

void Datagram(const uint8_t* data, size_t size)
{
    // The header getters run before isValidPacket, so they must cope with datagrams of any length,
    // even an empty one.
    auto p = xqj::IncomingPacket::fromBytes(data, size, 1, kEndpoint);
    (void)(p->getPacketID() + p->getClientID() + p->getType() + p->getFlags());
    if (!xqj::isValidPacket(*p))
        return;
    const uint8_t type = p->getType();
    // An encrypted datagram under the first command's key: almost always a mismatch, never a fault.
    auto sealed = p->copy();
    // Decryption is tried on the copy, while the branches below go on with p. A datagram that does
    // decrypt therefore goes through Voice twice, once in each form.
    if (sealed->decrypt() && (type == xqj::VOICE || type == xqj::VOICE_WHISPER))
        Voice(*sealed);
    if (type == xqj::VOICE || type == xqj::VOICE_WHISPER)
        Voice(*p);
    else if (xqj::isResendingPacketType(type))
    {
        (void)p->isDummyCommand();
        // Taken before decompress() so the two lengths can be compared; the text itself is not.
        const size_t before = p->getCommandText().size();
        p->decompress();
        FuzzCheck(p->isCompressed() || p->getCommandText().size() == before,
                  "plain commands stay as they are");
        // Holds for plain and compressed commands alike, whether or not decompression succeeded.
        FuzzCheck(p->getCommandText().size() <= xqj::IncomingPacket::MAX_SINGLE_COMMAND_SIZE,
                  "a single command stays within its limit");
    }
}

// Builds a run of command datagrams with consecutive packet ids and hands them to reassembly in
// that order. The input chooses only the flags and the payload of each, so the fuzzer need not
// find matching headers by itself.
void Fragments(FuzzInput& in)
{
    std::vector<std::unique_ptr<xqj::IncomingPacket>> fragments;
    // Between 1 and 8 fragments: a byte of 10 gives 1 + 10 % 8 = 3. The loop stops sooner when the
    // input runs out, so reassembly may also receive an empty list.
    const int count = 1 + in.Byte() % 8;
    for (int i = 0; i < count && !in.Empty(); ++i)
    {
        // Keeps the flag bits and clears the low four, which hold the packet type and are set to
        // COMMAND below.
        const uint8_t flags = in.Byte() & 0xF0;
        std::vector<uint8_t> d(8, 0);
        // After eight zero bytes come the packet id in network order (0, i), the client id 5 and
        // the type byte, which makes 13 bytes before the payload.
        d.insert(d.end(), {0, static_cast<uint8_t>(i), 0, 5, static_cast<uint8_t>(xqj::COMMAND | flags)});
        // Lengths run from 0 to 599, so 600 wraps to an empty payload; Bytes() shortens the last
        // one to what is left.
        const std::string part = in.Bytes(in.UInt16() % 600);
        d.insert(d.end(), part.begin(), part.end());
        fragments.push_back(xqj::IncomingPacket::fromBytes(d.data(), d.size(), 1, kEndpoint));
    }
    // The fragments are given up here, and a null result means that reassembly refused the run.
    const auto joined = xqj::IncomingPacket::reassemble(std::move(fragments));
    if (!joined)
        return;
    FuzzCheck(xqj::isValidPacket(*joined), "a reassembled command is a valid command");
    FuzzCheck(joined->getCommandText().size() <= xqj::IncomingPacket::MAX_REASSEMBLED_COMMAND_SIZE,
              "a reassembled command stays within its limit");
    (void)joined->isDummyCommand();
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    if (mode % 2 == 0)
    {
        // An input without any bytes reads as mode 0 and arrives here as an empty string, whose
        // data() is still a valid pointer.
        const std::string rest = in.Rest();
        Datagram(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    }
    else
        Fragments(in);
}
