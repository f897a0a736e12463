/*
 * Plays decoded voice out to the host from a thread of its own. addStream appends a decoder on the
 * caller's thread; each pass then collects the due periods under m_Lock and calls the host and the
 * decode manager after releasing it. A stream ends in two steps: a pass marks it finished and asks
 * the decode manager to remove the decoder, and the next pass erases it, unless the removal was
 * refused and the mark taken back.
 */
#include "xqjserver/server/serverlib/VoiceStreamer.h"

#include "xqjserver/common/Log.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/sound/DecodeBase.h"
#include "xqjserver/server/serverlib/DecodeManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <chrono>
#include <cstdlib>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "VoiceStreamer";

uint16_t clientIDOf(int32_t key)
{
    // The sign of a key does not matter to the host: 7 and -7 both report client 7.
    return static_cast<uint16_t>(std::abs(key));
}

} // namespace

VoiceStreamer::VoiceStreamer(const ::ServerLibFunctions& functions)
    : m_Functions(std::make_unique<const ::ServerLibFunctions>(functions)), m_Thread([this] { run(); })
{
}

VoiceStreamer::~VoiceStreamer()
{
    {
        // Set under the lock, the flag cannot slip in between the loop's test of it and its wait,
        // where the notify would be lost.
        std::lock_guard lock(m_WakeLock);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

bool VoiceStreamer::addStream(void* /*target*/, uint64_t serverID, int32_t streamKey, float /*level*/,
                              bool /*firstFlag*/, std::shared_ptr<DecodeBase> decoder, bool /*secondFlag*/,
                              int32_t /*value*/)
{
    {
        std::lock_guard lock(m_Lock);
        Stream stream;
        stream.decoder = std::move(decoder);
        stream.serverID = serverID;
        stream.key = streamKey;
        m_Streams.push_back(std::move(stream));
    }
    if (m_Functions->onClientStartTalkingEvent != nullptr)
        m_Functions->onClientStartTalkingEvent(serverID, clientIDOf(streamKey));
    return true;
}

void VoiceStreamer::run()
{
    // Periods must not wait behind ordinary work; without the right to it, normal priority.
    (void)ThreadHelper::setTimeCriticalPriority();
    std::unique_lock wake(m_WakeLock);
    while (!m_Stop)
    {
        // Not held during a pass, so the destructor can set the flag while a host callback is
        // still running.
        wake.unlock();
        processStreams();
        wake.lock();
        m_Wake.wait_for(wake, std::chrono::milliseconds(PASS_INTERVAL_MS), [this] { return m_Stop.load(); });
    }
}

void VoiceStreamer::processStreams()
{
    struct Period
    {
        uint64_t serverID;
        uint16_t clientID;
        std::vector<int16_t> samples;
        uint32_t sampleRate;
    };
    struct Ending
    {
        uint64_t serverID;
        int32_t key;
        // Only compared, never followed; the entry in m_Streams keeps the decoder alive until the
        // next pass.
        const DecodeBase* decoder;
    };
    std::vector<Period> periods;
    std::vector<Ending> endings;
    {
        std::lock_guard lock(m_Lock);
        std::erase_if(m_Streams, [](const Stream& s) { return s.finished; });
        for (Stream& stream : m_Streams)
        {
            if (!stream.period.hasElapsed(PERIOD_MS))
                continue;
            stream.period.restart();
            DecodedPeriod period = stream.decoder->getAudio();
            if (!period.silence)
                stream.silence.restart();
            // Silence alone is not enough: while the decoder still buffers audio, the stream
            // stays.
            if (period.bufferEmpty && (period.ended || stream.silence.hasElapsed(SILENCE_END_MS)))
            {
                stream.finished = true;
                endings.push_back({stream.serverID, stream.key, stream.decoder.get()});
            }
            // An ending stream still delivers this last period, ahead of its stop event.
            periods.push_back(
                {stream.serverID, clientIDOf(stream.key), std::move(period.samples), period.sampleRate});
        }
    }

    for (const Period& period : periods)
        if (m_Functions->onVoiceDataEvent != nullptr)
            m_Functions->onVoiceDataEvent(period.serverID, period.clientID, period.samples.data(),
                                          static_cast<uint32_t>(period.samples.size() * sizeof(int16_t)),
                                          period.sampleRate);

    for (const Ending& ending : endings)
    {
        DecodeManager* decodeManager = m_pDecodeManager.load();
        XQJ_ASSERT(m_pDecodeManager, kChannel);
        if (decodeManager->removeDecoder(ending.serverID, ending.key, false))
        {
            if (m_Functions->onClientStopTalkingEvent != nullptr)
                m_Functions->onClientStopTalkingEvent(ending.serverID, clientIDOf(ending.key));
            continue;
        }
        // Audio came in meanwhile: the stream plays on.
        std::lock_guard lock(m_Lock);
        // Matched by decoder, since a newer stream may carry the same server and key.
        for (Stream& stream : m_Streams)
            if (stream.decoder.get() == ending.decoder)
                stream.finished = false;
    }
}

} // namespace xqj
