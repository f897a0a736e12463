#include "zuvserver/foundation/TailProcessor.h"

#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace zuv
{

namespace
{

constexpr int64_t LookIntervalMs = 100;
// A large burst (a log that grew by gigabytes) is passed on in pieces of this size.
constexpr int64_t MaxReadPerPiece = 1024 * 1024;

constexpr std::string_view Replacement = "\xEF\xBF\xBD"; // U+FFFD

// Length of the valid UTF-8 sequence at the start of s; 0 when the first byte starts
// no valid sequence, -1 when s ends inside a sequence that is valid so far.
int SequenceLength(std::string_view s)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    int len;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 < 0x80)
        return 1;
    else if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F; // no surrogates
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    }
    else
        return 0;
    for (int i = 1; i < len; ++i)
    {
        if (static_cast<size_t>(i) >= s.size())
            return -1;
        const auto b = static_cast<unsigned char>(s[i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return len;
}

// Copies s with every invalid byte replaced; returns in *rest the length of an
// unfinished sequence at the end, which is left out (when rest is given).
std::string CleanUtf8(std::string_view s, size_t* rest)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size())
    {
        const int len = SequenceLength(s.substr(i));
        if (len > 0)
        {
            out.append(s.substr(i, static_cast<size_t>(len)));
            i += static_cast<size_t>(len);
        }
        else if (len < 0 && rest)
            break;
        else
        {
            out.append(Replacement);
            ++i;
        }
    }
    if (rest)
        *rest = s.size() - i;
    return out;
}

// Creates the file empty when missing; false when it cannot be had.
bool EnsureFile(const std::string& name, bool create)
{
    if (FileExists(name))
        return true;
    if (!create)
        return false;
    std::ofstream file(name, std::ios::binary | std::ios::app); // app: never truncates a file made meanwhile
    return file.good();
}

void MakeSureFileExists(const std::string& name, bool create)
{
    if (EnsureFile(name, create))
        return;
    if (!create)
        throw std::runtime_error(" ERROR: File '" + name + "' does not exist.");
    throw std::runtime_error(" ERROR: File '" + name + "' cannot be created.");
}

} // namespace

TTailProcessor::TTailProcessor(const std::string& params, bool createIfNotExists) : FFilename(params)
{
    MakeSureFileExists(params, createIfNotExists);
    // Following starts now, not at the thread's first look: a line written right after
    // the follower was made is shown.
    std::error_code ec;
    const auto size = std::filesystem::file_size(params, ec);
    if (!ec)
        FPosition = static_cast<int64_t>(size);
}

TTailProcessor::~TTailProcessor()
{
    Stop();
}

std::string TTailProcessor::Filename() const
{
    std::lock_guard lock(FCS);
    return FFilename;
}

void TTailProcessor::SetFilename(const std::string& value)
{
    std::lock_guard lock(FCS);
    MakeSureFileExists(value, true);
    FFilename = value;
}

void TTailProcessor::SetOnData(TTailProcessorOnDataEvent handler)
{
    std::lock_guard lock(FCS);
    FOnData = std::move(handler);
}

void TTailProcessor::Execute()
{
    while (!Terminated())
    {
        try
        {
            Look();
        }
        catch (...)
        {
            // A failing receiver or a read error loses this look only; following goes on.
        }
        ++FLooks;
        SleepOrTerminated(LookIntervalMs);
    }
}

void TTailProcessor::Look()
{
    std::ifstream file(Filename(), std::ios::binary);
    if (!file)
        return; // being replaced, or gone for now: try again at the next look

    file.seekg(0, std::ios::end);
    const int64_t size = static_cast<int64_t>(file.tellg());
    if (size < 0)
        return;
    if (FPosition < 0)
        FPosition = size;
    if (size < FPosition)
    {
        // Emptied or replaced by a shorter file: what was held back belonged to the old one.
        FPosition = size;
        FHeldBack.clear();
    }

    while (size > FPosition && !Terminated())
    {
        std::string bytes(static_cast<size_t>(std::min(size - FPosition, MaxReadPerPiece)), '\0');
        file.seekg(FPosition);
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const std::streamsize got = file.gcount();
        if (got <= 0)
            return;
        bytes.resize(static_cast<size_t>(got));
        FPosition += got;
        Deliver(bytes);
    }
}

void TTailProcessor::Deliver(const std::string& bytes)
{
    FHeldBack += bytes;
    size_t whole = FHeldBack.rfind('\n');
    whole = whole == std::string::npos ? 0 : whole + 1;
    std::string text;
    if (whole > 0)
    {
        text = CleanUtf8(std::string_view(FHeldBack).substr(0, whole), nullptr);
        FHeldBack.erase(0, whole);
    }
    if (FHeldBack.size() > MaxHeldBack)
    {
        // A line that never ends: pass it on up to its last whole character.
        size_t rest = 0;
        text += CleanUtf8(FHeldBack, &rest);
        FHeldBack.erase(0, FHeldBack.size() - rest);
    }
    if (text.empty())
        return;

    if (FUseConsole && HasConsole())
    {
        ConsoleWrite(text);
        return;
    }
    TTailProcessorOnDataEvent onData;
    {
        std::lock_guard lock(FCS);
        onData = FOnData;
    }
    if (onData)
        onData(*this, text);
}

} // namespace zuv
