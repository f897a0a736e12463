// A client's voice as the voice output decodes it: datagrams of any content put into one decoder,
// in any order, between periods taken from it. The first byte picks the decoder's first codec
// and options; then each step puts a datagram, takes a period or asks what is buffered.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/sound/Decode.h"

#include <string>
#include <vector>

namespace
{

const xqj::EndpointKey kEndpoint = xqj::EndpointKey::fromIPv4({127, 0, 0, 1}, 9987);

void Put(xqj::Decode& decode, FuzzInput& in)
{
    const uint8_t flags = in.Byte();
    const uint16_t voiceID = in.UInt16();
    const uint8_t codec = in.Byte();
    const std::string rest = in.Bytes(in.Byte() % 200);
    // Unencrypted voice or whisper: the receive path checks it and hands it on.
    std::vector<uint8_t> d(8, 0);
    d.insert(d.end(), {0, 1, 0, 5, static_cast<uint8_t>(0x80 | (flags & 0x71)),
                       static_cast<uint8_t>(voiceID >> 8), static_cast<uint8_t>(voiceID), codec});
    d.insert(d.end(), rest.begin(), rest.end());
    auto packet = xqj::IncomingPacket::fromBytes(d.data(), d.size(), 1, kEndpoint);
    if (!xqj::isValidPacket(*packet))
        return;
    (void)packet->checkVoice(); // a packet that fails it stays unchecked; the decoder drops it
    (void)decode.putPacket(std::move(packet));
}

void Take(xqj::Decode& decode)
{
    const xqj::DecodedPeriod period = decode.getAudio();
    const uint32_t rate = period.sampleRate;
    FuzzCheck(rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000, "a codec's rate");
    FuzzCheck(period.frameCount >= 1 && period.samples.size() == period.frameCount * (rate / 50),
              "whole 20 ms frames at that rate");
    FuzzCheck(!period.ended || (period.silence && period.bufferEmpty), "an ended stream is silent and empty");
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t setup = in.Byte();
    xqj::Decode decode(setup & 0x03, (setup & 0x08) == 0, (setup & 0x04) != 0, true);
    for (int step = 0; step < 400 && !in.Empty(); ++step)
    {
        switch (in.Byte() % 4)
        {
        case 0:
        case 1:
            Put(decode, in);
            break;
        case 2:
            Take(decode);
            break;
        default:
            FuzzCheck(decode.getBufferedTime() % xqj::Decode::TIMESTAMP_STEP == 0, "whole packets buffered");
            break;
        }
    }
}
