/*
 * Splits a command line into two maps, one for keys with a value and one for keys given alone.
 * Either constructor reduces its input to one text plus a mark for each character saying whether a
 * dash there may start a key. Parse walks text and marks in step and passes each finished pair to
 * AddPair, which picks the map.
 */
#include "zuvserver/foundation/PZQCommandLine.h"

#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"

namespace zuv
{

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

TPZQCommandLine::TPZQCommandLine(const std::string& cmdParams)
{
    if (TrimText(cmdParams).empty())
    {
        ParseArguments(ProcessArguments());
        return;
    }
    FParamStr = cmdParams;
    // In a text the arguments are already joined: a dash begins one at the start or after a blank.
    std::vector<bool> keyStarts(cmdParams.size(), false);
    for (size_t i = 0; i < cmdParams.size(); ++i)
        keyStarts[i] = i == 0 || IsBlank(cmdParams[i - 1]);
    Parse(cmdParams, keyStarts);
}

TPZQCommandLine::TPZQCommandLine(const std::vector<std::string>& args)
{
    ParseArguments(args);
}

void TPZQCommandLine::ParseArguments(const std::vector<std::string>& args)
{
    std::string text;
    std::vector<bool> keyStarts;
    for (const std::string& a : args)
    {
        // Text and marks must grow together, one mark per character. The arguments "-c" and "a -b"
        // join to "-c a -b" with marks at 0 and 3, so the dash at 5 stays inside the value "a -b".
        if (!text.empty())
        {
            text += ' ';
            keyStarts.push_back(false);
        }
        for (size_t i = 0; i < a.size(); ++i)
            keyStarts.push_back(i == 0);
        text += a;
    }
    // The joined text is trimmed, and the marks with it.
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b]))
        ++b;
    while (e > b && IsBlank(text[e - 1]))
        --e;
    FParamStr = text.substr(b, e - b);
    // The marks are cut to the same range as the text; otherwise each would describe the wrong
    // character.
    Parse(FParamStr, std::vector<bool>(keyStarts.begin() + static_cast<std::ptrdiff_t>(b),
                                       keyStarts.begin() + static_cast<std::ptrdiff_t>(e)));
}

void TPZQCommandLine::Parse(const std::string& text, const std::vector<bool>& keyStarts)
{
    std::string key, value;
    size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '-' && keyStarts[i])
        {
            // A new key closes the pair before it. At the very first dash both strings are still
            // empty and AddPair drops them.
            AddPair(key, value);
            key.clear();
            value.clear();
            // "-key" and "--key" alike: all leading dashes belong to the key marker.
            while (i < text.size() && text[i] == '-')
                ++i;
            continue;
        }
        // A key runs to the first blank; from there on everything is its value.
        if (IsBlank(c) || !value.empty())
            value += c;
        else
            key += c;
        ++i;
    }
    AddPair(key, value);
}

void TPZQCommandLine::AddPair(const std::string& rawKey, const std::string& rawValue)
{
    const std::string key = TrimText(rawKey);
    // A lone "-" ends up here with an empty key and is dropped together with its value, uncounted.
    if (key.empty())
        return;
    const std::string value = TrimText(rawValue);
    // The maps are independent: after "-c -c 5" the key is found by both GetOption and GetValue.
    if (value.empty())
        FOptions.insert_or_assign(key, std::string(1, '1'));
    else
        FParams.insert_or_assign(key, value);
    ++FParamCount;
}

bool TPZQCommandLine::GetOption(const std::string& keyShort, const std::string& keyLong) const
{
    if (FOptions.count(keyShort))
        return true;
    return !keyLong.empty() && FOptions.count(keyLong);
}

std::string TPZQCommandLine::GetValue(const std::string& keyShort, const std::string& keyLong) const
{
    if (const auto it = FParams.find(keyShort); it != FParams.end() && !it->second.empty())
        return it->second;
    if (!keyLong.empty())
        if (const auto it = FParams.find(keyLong); it != FParams.end())
            return it->second;
    return {};
}

std::vector<std::string> TPZQCommandLine::ProcessArguments()
{
    std::vector<std::string> args;
    const std::string raw = ReadFileBytes("/proc/self/cmdline").value_or(std::string());
    size_t start = 0;
    while (start < raw.size())
    {
        // Arguments are separated by NUL bytes, and an empty one is kept as an empty string. If
        // the last has no NUL, it runs to the end of the data.
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin()); // the program itself
    return args;
}

} // namespace zuv
