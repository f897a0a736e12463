/*
 * Asks an update service about a newer version and, if the owner agrees, downloads and checks the
 * installer. DoUpdateCheck sends the ids and version numbers in a query, decodes the Base64 answer
 * into keys with ReadUpdateSection, and turns its return code into a message or a call to
 * Download. Download saves the file under a bare name and compares its SHA256 digest before
 * reporting it complete. Both steps share FHttp, so each sets the URL, query and time-out it
 * needs.
 */
#include "zuvserver/foundation/PZQUpdate.h"

#include "zuvserver/foundation/base64.h"
#include "zuvserver/foundation/rsamd5.h"
#include "zuvserver/platform/Paths.h"

#include <charconv>
#include <map>
#include <sstream>
#include <strings.h>
#include <vector>

namespace zuv
{

namespace
{

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte characters pass through
// unchanged.
std::string Lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

// Keys are lowercased for lookup while values keep their case. Of duplicate keys the first wins,
// because emplace does not overwrite; several update sections merge into one map.
std::map<std::string, std::string> ReadUpdateSection(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    bool inUpdate = false;
    while (std::getline(in, line))
    {
        line = TrimText(line);
        if (line.empty() || line[0] == ';')
            continue;
        if (line.front() == '[')
        {
            const std::size_t close = line.find(']');
            // "[ Update ]" has its bracket at 9, so substr(1, 8) gives " Update ", which trims and
            // lowers to "update". A header without a closing bracket ends the section.
            inUpdate = close != std::string::npos && Lower(TrimText(line.substr(1, close - 1))) == "update";
            continue;
        }
        // Splitting at the first '=' keeps later ones in the value, as in a url with its own
        // query.
        const std::size_t eq = line.find('=');
        if (inUpdate && eq != std::string::npos)
            keys.emplace(Lower(TrimText(line.substr(0, eq))), TrimText(line.substr(eq + 1)));
    }
    return keys;
}

namespace
{

// Succeeds only if the whole trimmed text is a number that fits. On failure out may already be
// changed: "12x" stores 12 and returns false, so callers reset it to 0.
bool ParseTrimmedInt(const std::string& text, std::int32_t& out)
{
    const std::string t = TrimText(text);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty();
}

// The answer's file name as a plain name inside the update folder: no folders,
// no drive, nothing that climbs out. Empty when nothing usable is left.
std::string BareFileName(const std::string& name)
{
    // Cutting after the last separator of either kind turns "../a\setup.exe" and "C:setup.exe"
    // into "setup.exe".
    const std::size_t cut = name.find_last_of("/\\:");
    const std::string bare =
        TrimText(cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 1));
    for (char c : bare)
        if (static_cast<unsigned char>(c) < 32)
            return {};
    if (bare == "." || bare == "..")
        return {};
    return bare;
}

} // namespace

// Needs at least four parts: "1.2.3" gives a default TVersion. Parts after the fourth are ignored,
// and an unreadable part counts as 0, so "1.2.x.4" becomes 1.2.0.4.
TVersion StrToVersion(const std::string& text)
{
    std::string t = TrimText(text);
    if (t.empty())
        t = "0.0.0.0";
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t dot = t.find('.', start);
        parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    TVersion v;
    if (parts.size() < 4)
        return v;
    std::int32_t* fields[] = {&v.Major, &v.Minor, &v.Release, &v.Build};
    for (int i = 0; i < 4; ++i)
        if (!ParseTrimmedInt(parts[static_cast<std::size_t>(i)], *fields[i]))
            *fields[i] = 0;
    return v;
}

TPZQUpdate::TPZQUpdate() : FHttp({}, true) {}

std::string TPZQUpdate::VersionStr() const
{
    return std::to_string(FVersion.Major) + "." + std::to_string(FVersion.Minor) + "." +
           std::to_string(FVersion.Release) + "." + std::to_string(FVersion.Build);
}

void TPZQUpdate::SetUpdatePath(const std::string& path)
{
    // Download appends the file name without adding a separator, so a non-empty path must end in
    // one. An empty path stays empty, which leaves a name relative to the working directory.
    FUpdatePath = TrimText(path).empty() ? std::string() : NormalizePath(path, true);
}

void TPZQUpdate::Message(TUpdateMessage msg)
{
    if (OnUpdateMessage)
        OnUpdateMessage(*this, msg);
}

void TPZQUpdate::Log(const std::string& line)
{
    if (OnLog)
        OnLog(line);
}

void TPZQUpdate::DoUpdateCheck(bool force)
{
    if (TrimText(FServiceHost).empty())
    {
        Log("Update checks are off: no update service address is set.");
        return;
    }
    FHttp.ClearHeaders();
    FHttp.SetUserAgent(std::string("Mozilla/4.0 (compatible; ICS;) PZQUpdate/") + kUpdaterVersion);
    FHttp.SetFollowRedirects(true);
    FHttp.SetTimeoutMs(kCheckTimeoutMs);
    FHttp.SetQuery({});
    FHttp.SetURL("https://" + TrimText(FServiceHost) + "/checkForUpdates?vid=" + FVendorID +
                 "&sid=" + FSoftwareID + "&mj=" + std::to_string(FVersion.Major) +
                 "&mr=" + std::to_string(FVersion.Minor) + "&r=" + std::to_string(FVersion.Release) +
                 "&b=" + std::to_string(FVersion.Build) + "&force=" + (force ? "1" : "0"));
    if (FHttp.Get() != 200)
    {
        Message(umUpdateNotFound);
        return;
    }

    const auto keys = ReadUpdateSection(DecodeBase64(TrimText(FHttp.Response())));
    const auto value = [&](const char* key)
    {
        const auto it = keys.find(key);
        return it == keys.end() ? std::string() : it->second;
    };
    std::int32_t returnCode = 0;
    // A missing or malformed code ends in the silent default case. The reset matters for text such
    // as "777x", which would otherwise leave 777 behind and offer an update.
    if (!ParseTrimmedInt(value("returncode"), returnCode))
        returnCode = 0;

    switch (returnCode)
    {
    case 777:
    {
        // Without an OnUpdateAvailable handler this stays false and nothing is fetched.
        bool download = false;
        if (OnUpdateAvailable)
            OnUpdateAvailable(*this, download);
        // The map holds copies of the answer's values, so Download can reuse FHttp for its own
        // request.
        if (download)
            Download(value("url"), value("filename"), value("sha256"));
        break;
    }
    case 773:
        Message(umNotSupported);
        break;
    case 774:
        Message(umInvalid);
        break;
    case 776:
        Message(umNoUpdate);
        break;
    default:
        break;
    }
}

void TPZQUpdate::Download(const std::string& url, const std::string& fileName, const std::string& sha256)
{
    // A reason left from an earlier download would skip the digest comparison and reject this
    // file.
    FNotOpenedReason.clear();
    const std::string bare = BareFileName(fileName);
    if (bare.empty() || url.empty())
    {
        Log("The update service named no usable installer file.");
        Message(umUpdateNotFound);
        return;
    }
    FUpdateFileName = FUpdatePath + bare;

    FHttp.SetURL(url);
    FHttp.SetQuery({});
    FHttp.SetTimeoutMs(kDownloadTimeoutMs);
    FHttp.OnDownloadBegin = [this](TPZQHTTPCli& http)
    {
        if (OnDownloadBegin)
            OnDownloadBegin(*this, FUpdateFileName, static_cast<std::int32_t>(http.ResponseContentLength()));
    };
    FHttp.OnDownloadData = [this](TPZQHTTPCli&, std::int64_t received)
    {
        if (OnDownloadData)
            OnDownloadData(*this, received);
    };
    const int result = FHttp.GetFile(FUpdateFileName);
    // The handlers belong to this transfer only; FHttp lives on and serves the next check.
    FHttp.OnDownloadBegin = nullptr;
    FHttp.OnDownloadData = nullptr;
    FHttp.SetTimeoutMs(kCheckTimeoutMs);
    if (result != 200)
    {
        Message(umUpdateNotFound);
        return;
    }

    // Only a file that came over HTTPS and matches the announced digest may be opened.
    if (strncasecmp(FHttp.EffectiveURL().c_str(), "https://", 8) != 0)
        FNotOpenedReason = "it was not downloaded over HTTPS";
    else if (TrimText(sha256).empty())
        FNotOpenedReason = "the update service gave no SHA256 digest for it";
    else
    {
        std::string actual;
        try
        {
            actual = SHA256File(FUpdateFileName);
        }
        catch (const std::exception& e)
        {
            // A read failure becomes a reason like the others, so it ends in the same log line and
            // message instead of leaving Download as an exception.
            FNotOpenedReason = std::string("it could not be read back: ") + e.what();
        }
        // After a failed read actual is empty, so the first test keeps the read error from being
        // replaced by a mismatch. Only the announced digest is lowercased; the comparison relies
        // on SHA256File returning lowercase hex.
        if (FNotOpenedReason.empty() && Lower(TrimText(sha256)) != actual)
            FNotOpenedReason = "its SHA256 digest does not match the one the update service gave";
    }
    // The rejected file is left on disk, and the log names its path and the reason.
    if (!FNotOpenedReason.empty())
    {
        Log("The update was saved to [" + FUpdateFileName + "] but will not be opened: " + FNotOpenedReason +
            ".");
        Message(umDownloadNotVerified);
        return;
    }
    Message(umDownloadComplete);
}

} // namespace zuv
