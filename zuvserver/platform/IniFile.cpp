/*
 * Parses INI text into sections that keep the raw form of their lines, looks values up in them and
 * rewrites the file from those lines. The read methods load the file anew through LoadDocument and
 * need no lock, because a write replaces the file by rename. The write methods queue operations in
 * a TBatch; Apply checks them and hands Modify a callback that edits the parsed document. Modify
 * keeps a fixed order: folder, lock, read, change, temporary file, rename. RemoveLeftoverTempFiles
 * takes the same TFileLock, and failures on these paths leave their text in FLastError.
 */
#include "zuvserver/platform/IniFile.h"

#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuv
{

namespace
{

char LowerAscii(char c)
{
    // Bytes outside A to Z pass unchanged whatever the locale, so UTF-8 names compare byte by
    // byte.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool HasLineBreakOrNul(std::string_view s)
{
    // The length 3 is given because a view made from the bare literal would end before the NUL.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Takes off the outer pair of quotes only; there are no escapes, so "a"b" reads as a"b. The
// inverse of QuoteValue.
std::string UnquoteValue(std::string value)
{
    value = TrimText(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

std::string QuoteValue(std::string_view value)
{
    // A value that already stands between quotes gets a second pair, or UnquoteValue would strip
    // its own: "x" is written as ""x"" and reads back as "x".
    const bool needs =
        TrimText(value) != value || (value.size() >= 2 && value.front() == '"' && value.back() == '"');
    if (!needs)
        return std::string(value);
    std::string quoted(1, '"');
    quoted.append(value).push_back('"');
    return quoted;
}

} // namespace

// The file as sections in file order, each a list of lines. Text() writes only the raw member, so
// a change to a line must update raw together with key and value; untouched lines go back as they
// were read.
struct TIniFile::TDocument
{
    struct TLine
    {
        std::string raw;   // the line as it stands in the file, without its line break
        std::string key;   // trimmed key of a "key=value" line; empty for other lines
        std::string value; // value of a key line as the caller sees it
    };
    struct TSection
    {
        std::string name; // empty for the lines before the first section header
        bool header = false;
        std::vector<TLine> lines;
    };

    std::vector<TSection> sections;
    std::string eol = "\n";

    static TDocument Parse(std::string_view text)
    {
        TDocument doc;
        // A UTF-8 byte order mark would otherwise become part of the first line and hide a section
        // header there.
        if (text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        // One CRLF anywhere makes CRLF the line break for the whole file when Text() writes it.
        if (text.find("\r\n") != text.npos)
            doc.eol = "\r\n";
        // The nameless first section takes lines that come before a header and keeps
        // sections.back() valid, here and in Set, even for an empty file.
        doc.sections.push_back({});
        while (!text.empty())
        {
            const size_t nl = text.find('\n');
            std::string line(text.substr(0, nl));
            text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string trimmed = TrimText(line);
            // Text after the bracket is ignored for the name but stays in raw. A line with "[" and
            // no "]" falls through and is handled as an ordinary line.
            if (trimmed.size() >= 2 && trimmed.front() == '[')
            {
                const size_t close = trimmed.find(']');
                if (close != trimmed.npos)
                {
                    // For "[Main]" close is 5, so four characters from position 1 give "Main".
                    doc.sections.push_back(
                        {TrimText(std::string_view(trimmed).substr(1, close - 1)), true, {}});
                    doc.sections.back().lines.push_back({line, {}, {}});
                    continue;
                }
            }
            TLine l{line, {}, {}};
            // The first "=" divides the line, so "a=b=c" has the key a and the value b=c.
            const size_t eq = line.find('=');
            if (eq != line.npos && !trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#')
            {
                l.key = TrimText(std::string_view(line).substr(0, eq));
                l.value = UnquoteValue(line.substr(eq + 1));
            }
            doc.sections.back().lines.push_back(std::move(l));
        }
        return doc;
    }

    // Every line gets a line break, so a last line that had none gains one.
    std::string Text() const
    {
        std::string out;
        for (const TSection& s : sections)
            for (const TLine& l : s.lines)
                out += l.raw + eol;
        return out;
    }

    TSection* Find(std::string_view name)
    {
        // The first section of a name wins where the file repeats it. The header test keeps the
        // nameless first section out of reach of lookups.
        for (TSection& s : sections)
            if (s.header && SameName(s.name, name))
                return &s;
        return nullptr;
    }
    const TSection* Find(std::string_view name) const { return const_cast<TDocument*>(this)->Find(name); }

    static TLine* FindKey(TSection& s, std::string_view key)
    {
        for (TLine& l : s.lines)
            if (!l.key.empty() && SameName(l.key, key))
                return &l;
        return nullptr;
    }
    static const TLine* FindKey(const TSection& s, std::string_view key)
    {
        // Casting const away is harmless here: the other overload only searches, and the result is
        // const again.
        return FindKey(const_cast<TSection&>(s), key);
    }

    // Changes the key's line or adds one, making the section when needed. It does not check its
    // arguments; Apply has done so before, since a line break in the value would become extra
    // lines.
    void Set(std::string_view section, std::string_view key, std::string_view value)
    {
        const std::string raw = std::string(key) + "=" + QuoteValue(value);
        TSection* s = Find(section);
        if (!s)
        {
            // A blank line between sections, as people write them.
            TSection& last = sections.back();
            if (!last.lines.empty() && !TrimText(last.lines.back().raw).empty())
                last.lines.push_back({});
            // push_back may move the sections, after which the reference last is no longer valid;
            // s is therefore taken afresh.
            sections.push_back({std::string(section), true, {{"[" + std::string(section) + "]", {}, {}}}});
            s = &sections.back();
        }
        // With a repeated key the first line is changed, the same one that ReadString answers
        // from.
        if (TLine* l = FindKey(*s, key))
        {
            l->raw = l->key + "=" + QuoteValue(value); // keeps the file's spelling of the key
            l->value = std::string(value);
            return;
        }
        // After the section's last key, so trailing blank lines stay between sections.
        size_t pos = s->lines.size();
        // Stopping at 1 keeps the header first. With the lines "[A]", "x=1" and a blank, pos goes
        // from 3 to 2 and the new key lands before the blank.
        while (pos > 1 && TrimText(s->lines[pos - 1].raw).empty())
            --pos;
        s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(pos),
                        TLine{raw, std::string(key), std::string(value)});
    }
};

namespace
{

std::optional<TIniFile::TDocument> LoadDocument(const std::string& fileName)
{
    std::optional<std::string> text = ReadFileBytes(fileName);
    if (!text)
        return std::nullopt;
    return TIniFile::TDocument::Parse(*text);
}

// Accepts only names that Parse would read back unchanged: it trims names, ends a key at the first
// "=", ends a section name at "]" and takes a leading ";" or "#" for a comment.
bool ValidName(std::string_view name, bool isKey)
{
    const std::string t = TrimText(name);
    if (t.empty() || t != name || HasLineBreakOrNul(name))
        return false;
    if (isKey)
        return name.find('=') == name.npos && name.front() != '[' && name.front() != ';' &&
               name.front() != '#';
    return name.find(']') == name.npos;
}

// Reads an optional sign, then decimal digits or hexadecimal ones after "0x" or "$": "$1F" gives
// 31 and "-0x10" gives -16. Nothing is returned for trailing characters or a number outside T's
// range.
template <typename T> std::optional<T> ParseInteger(std::string_view text)
{
    std::string t = TrimText(text);
    std::string_view v = t;
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+'))
    {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    {
        base = 16;
        v.remove_prefix(2);
    }
    else if (v.size() > 1 && v[0] == '$')
    {
        base = 16;
        v.remove_prefix(1);
    }
    if (v.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
    if (ec != std::errc() || end != v.data() + v.size())
        return std::nullopt;
    using U = std::make_unsigned_t<T>;
    // The negative side reaches one further: for a 32-bit int the limits are 2147483647 and, with
    // a minus sign, 2147483648.
    const uint64_t limit = negative ? static_cast<uint64_t>(static_cast<U>(std::numeric_limits<T>::max())) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (magnitude > limit)
        return std::nullopt;
    // Subtracting 1 before the negation and again after it reaches the lowest int64_t without
    // overflow, as its magnitude does not fit the signed type. For "-0" the wrapped value is -1,
    // which gives 1 - 1 = 0.
    if (negative)
        return static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
    return static_cast<T>(magnitude);
}

// Holds an exclusive flock on the file at path, retrying when a writer renamed a new
// file into place between our open and our lock.
class TFileLock
{
public:
    explicit TFileLock(const std::string& path)
    {
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            struct stat before
            {
            };
            // Must come before open, whose O_CREAT would make the file exist in any case. Modify
            // uses the answer to decide whether there is a mode to keep.
            FExisted = ::stat(path.c_str(), &before) == 0;
            FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (FFd < 0)
                return;
            // Waits until the present holder lets go; a signal only restarts the wait.
            while (::flock(FFd, LOCK_EX) != 0)
                if (errno != EINTR)
                {
                    Release();
                    return;
                }
            struct stat mine
            {
            }, now{};
            // Same inode and device mean the locked file is still the one at path. If a writer
            // renamed a new file over it, this lock is on the replaced file and holds nobody back,
            // so the loop starts again. After 100 rounds without a match, Locked() is false.
            if (::fstat(FFd, &mine) == 0 && ::stat(path.c_str(), &now) == 0 && mine.st_ino == now.st_ino &&
                mine.st_dev == now.st_dev)
            {
                // Keeps the permission bits with setuid, setgid and sticky, and drops the file
                // type.
                FMode = mine.st_mode & 07777;
                FUid = mine.st_uid;
                FGid = mine.st_gid;
                return;
            }
            Release();
        }
    }
    ~TFileLock() { Release(); }
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

    [[nodiscard]] bool Locked() const { return FFd >= 0; }
    [[nodiscard]] bool Existed() const { return FExisted; }
    [[nodiscard]] mode_t Mode() const { return FMode; }
    [[nodiscard]] uid_t Uid() const { return FUid; }
    [[nodiscard]] gid_t Gid() const { return FGid; }

private:
    void Release()
    {
        if (FFd >= 0)
            ::close(FFd); // closing drops the flock
        FFd = -1;
    }
    int FFd = -1;
    bool FExisted = false;
    mode_t FMode = 0600;
    uid_t FUid = 0;
    gid_t FGid = 0;
};

// The temporary file of a write is the file's name, this mark and mkstemp's six
// characters: a name a user's own copy ("zuvserver.conf.backup") never takes.
constexpr const char* TempMark = ".tmp-";

// The names in folder that are temporary files of the file named base.
std::vector<std::string> TempFilesOf(const std::string& folder, const std::string& base)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return names;
    const std::string prefix = base + std::string(TempMark);
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string_view name(entry->d_name);
        // For "a.conf" the name must be "a.conf.tmp-" plus exactly six characters, as in
        // "a.conf.tmp-Ab12Cd"; the length test also makes the substr calls below valid.
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view random = name.substr(prefix.size());
        if (std::all_of(random.begin(), random.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, or the loop could spin without progress.
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

std::vector<std::string> TIniFile::RemoveLeftoverTempFiles()
{
    const std::string folder = ExtractFilePath(FFileName);
    // Folder must be an exact prefix of FFileName, with its separator, because folder + name is
    // joined below without adding one.
    const std::string base = FFileName.substr(folder.size());
    std::vector<std::string> removed;
    if (TempFilesOf(folder, base).empty())
        return removed; // the common case: no lock, nothing created
    TFileLock lock(FFileName);
    if (!lock.Locked())
    {
        FLastError = "Cannot open " + FFileName + ": " + std::strerror(errno);
        return removed;
    }
    // Listed again now that the lock is held: the first list may name the file of a writer still
    // at work. Modify holds the lock until after its rename, so what is found here was left
    // behind.
    for (const std::string& name : TempFilesOf(folder, base))
    {
        const std::string path = folder + name;
        struct stat st
        {
        };
        // lstat does not follow a link, so a symbolic link with a matching name is left alone.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            removed.push_back(name);
    }
    return removed;
}

bool TIniFile::CanHoldValue(std::string_view value) { return !HasLineBreakOrNul(value); }

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

// A missing file, section or key gives the default; a key that is present with an empty value
// gives the empty text.
std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const
{
    const auto doc = LoadDocument(FFileName);
    if (doc)
        if (const TDocument::TSection* s = doc->Find(section))
            if (const TDocument::TLine* l = TDocument::FindKey(*s, key))
                return l->value;
    return std::string(defaultValue);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const
{
    // Text that ParseInteger refuses, such as "12a" or a number beyond int's range, also yields
    // defaultValue.
    return ParseInteger<int>(ReadString(section, key, "")).value_or(defaultValue);
}

int64_t TIniFile::ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const
{
    return ParseInteger<int64_t>(ReadString(section, key, "")).value_or(defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const
{
    // Words are not understood: "true" is no integer and gives the default, while "2" reads as
    // true.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadSections() const
{
    std::vector<std::string> out;
    if (const auto doc = LoadDocument(FFileName))
        for (const TDocument::TSection& s : doc->sections)
            if (s.header)
                out.push_back(s.name);
    return out;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const
{
    std::vector<std::string> out;
    for (auto& kv : ReadSectionValues(section))
        out.push_back(std::move(kv.first));
    return out;
}

// Lists a repeated key as often as it stands in the section, although ReadString answers with the
// first. Of several sections with one name, only the first is read.
std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(std::string_view section) const
{
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto doc = LoadDocument(FFileName))
        if (const TDocument::TSection* s = doc->Find(section))
            for (const TDocument::TLine& l : s->lines)
                if (!l.key.empty())
                    out.emplace_back(l.key, l.value);
    return out;
}

bool TIniFile::SectionExists(std::string_view section) const
{
    const auto doc = LoadDocument(FFileName);
    return doc && doc->Find(section) != nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const
{
    for (const auto& name : ReadSection(section))
        if (SameName(name, key))
            return true;
    return false;
}

// Runs change on the freshly parsed document and replaces the file when it returns true. With
// false the result is still true, but nothing is written.
template <typename Change> bool TIniFile::Modify(Change&& change, bool secret)
{
    const std::string folder = ExtractFilePath(FFileName);
    // Has to precede the lock, which creates its file inside this folder.
    if (!folder.empty() && !DirectoryExists(folder) && !ForceDirectories(folder))
    {
        FLastError = "Cannot create the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Held until the method returns, so reading, changing and renaming form one step for other
    // writers that use this lock.
    TFileLock lock(FFileName);
    if (!lock.Locked())
    {
        FLastError = "Cannot open " + FFileName + ": " + std::strerror(errno);
        return false;
    }
    TDocument doc = TDocument::Parse(ReadFileBytes(FFileName).value_or(std::string()));
    if (!change(doc))
        return true; // nothing to change
    // The temporary file lies in the same folder because rename replaces a file in one step only
    // within one file system.
    std::string tmpl = FFileName + TempMark + "XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // mode 0600
    if (fd < 0)
    {
        FLastError = "Cannot write beside " + FFileName + ": " + std::strerror(errno);
        return false;
    }
    // A new file keeps mkstemp's 0600.
    const mode_t groupAndOthers = S_IRWXG | S_IRWXO;
    // For mode 0644 the group and other bits are 0044, so a secret narrows it to 0600; a file
    // already at 0600 needs no change and causes no notice.
    const bool toOwnerOnly = lock.Existed() && secret && (lock.Mode() & groupAndOthers) != 0;
    if (lock.Existed())
    {
        (void)::fchmod(fd, toOwnerOnly ? lock.Mode() & ~groupAndOthers : lock.Mode());
        // Run by root, the new file would belong to root, and the account that owned the old one
        // could lose access to it.
        if (::geteuid() == 0)
            (void)::fchown(fd, lock.Uid(), lock.Gid());
    }
    // The data must reach the disk before the rename, or a crash could leave the file's name on
    // incomplete content.
    const bool ok = WriteAll(fd, doc.Text()) && ::fsync(fd) == 0;
    // Saved at once, as close may overwrite errno.
    const int err = errno;
    // The order matters: close runs whether or not the write succeeded, and rename is reached only
    // when both went well. Otherwise the old file stays and the temporary one is removed.
    if (::close(fd) != 0 || !ok || ::rename(tmpl.c_str(), FFileName.c_str()) != 0)
    {
        FLastError = "Cannot write " + FFileName + ": " + std::strerror(ok ? errno : err);
        ::unlink(tmpl.c_str());
        return false;
    }
    // Set only after the rename, so a failed write announces nothing. An earlier mode not yet told
    // is kept.
    if (toOwnerOnly && FOwnerOnlyFrom == 0)
        FOwnerOnlyFrom = lock.Mode();
    FLastError.clear();
    return true;
}

std::string TIniFile::TakeOwnerOnlyNotice()
{
    if (FOwnerOnlyFrom == 0)
        return {};
    char modes[32];
    // A former mode of 0644 gives "0644 to 0600".
    std::snprintf(modes, sizeof(modes), "%04o to %04o", FOwnerOnlyFrom,
                  FOwnerOnlyFrom & ~static_cast<unsigned>(S_IRWXG | S_IRWXO));
    FOwnerOnlyFrom = 0;
    return "The configuration file " + FFileName + " holds a password or key: only its owner may read it " +
           "now (mode " + modes + ").";
}

void TIniFile::TBatch::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    // Only queues the operation; names and values are checked later, in Apply.
    FOps.push_back({TKind::Write, std::string(section), std::string(key), std::string(value), false});
}

void TIniFile::TBatch::WriteSecret(std::string_view section, std::string_view key, std::string_view value)
{
    // An empty value clears the entry, so it is not marked secret and leaves the file's mode
    // alone.
    FOps.push_back(
        {TKind::Write, std::string(section), std::string(key), std::string(value), !value.empty()});
}

void TIniFile::TBatch::WriteInteger(std::string_view section, std::string_view key, int64_t value)
{
    WriteString(section, key, std::to_string(value));
}

void TIniFile::TBatch::WriteBool(std::string_view section, std::string_view key, bool value)
{
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::TBatch::DeleteKey(std::string_view section, std::string_view key)
{
    FOps.push_back({TKind::DeleteKey, std::string(section), std::string(key), {}, false});
}

void TIniFile::TBatch::EraseSection(std::string_view section)
{
    FOps.push_back({TKind::EraseSection, std::string(section), {}, {}, false});
}

// Checks the whole batch before the file is touched, which is what makes it all or none.
bool TIniFile::Apply(const TBatch& batch)
{
    bool onlyRemovals = true;
    bool secret = false;
    for (const TBatch::TOp& op : batch.FOps)
    {
        // Removals skip the checks: their names are only compared and never written.
        if (op.kind != TBatch::TKind::Write)
            continue;
        onlyRemovals = false;
        // One secret is enough to have the whole write treated as secret.
        secret |= op.secret;
        if (!ValidName(op.section, false) || !ValidName(op.key, true))
        {
            FLastError = "Invalid section or key name";
            return false;
        }
        if (HasLineBreakOrNul(op.value))
        {
            FLastError = "A value may not hold a line break";
            return false;
        }
    }
    // Going on would create the file, because TFileLock opens it with O_CREAT.
    if (onlyRemovals && !FileExists(FFileName))
        return true; // nothing to remove; do not create an empty file
    return Modify(
        [&](TDocument& doc)
        {
            bool changed = false;
            // Order counts: EraseSection followed by writes to the same section rebuilds it from
            // nothing.
            for (const TBatch::TOp& op : batch.FOps)
                switch (op.kind)
                {
                case TBatch::TKind::Write:
                    doc.Set(op.section, op.key, op.value);
                    // Set even when the value is the same, so a batch with a write always rewrites
                    // the file.
                    changed = true;
                    break;
                case TBatch::TKind::DeleteKey:
                    // Removes every line with this key in the first section of that name. The test
                    // for an empty key protects the header, comments and blank lines, which an
                    // empty op.key would otherwise match.
                    if (TDocument::TSection* s = doc.Find(op.section))
                        changed |= std::erase_if(s->lines, [&](const TDocument::TLine& l)
                                                 { return !l.key.empty() && SameName(l.key, op.key); }) > 0;
                    break;
                case TBatch::TKind::EraseSection:
                    // Erases all sections of that name together with their comments. The header
                    // test spares the nameless first section, which Set relies on for
                    // sections.back().
                    changed |= std::erase_if(doc.sections, [&](const TDocument::TSection& s)
                                             { return s.header && SameName(s.name, op.section); }) > 0;
                    break;
                }
            return changed;
        },
        secret);
}

// A batch of one, so single writes pass the same checks and the same locked replacement as larger
// ones.
bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    TBatch b;
    b.WriteString(section, key, value);
    return Apply(b);
}

bool TIniFile::WriteSecret(std::string_view section, std::string_view key, std::string_view value)
{
    TBatch b;
    b.WriteSecret(section, key, value);
    return Apply(b);
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value)
{
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(std::string_view section, std::string_view key, bool value)
{
    return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::EraseSection(std::string_view section)
{
    TBatch b;
    b.EraseSection(section);
    return Apply(b);
}

// Also true when the key or the file does not exist, since the wanted state is already there.
bool TIniFile::DeleteKey(std::string_view section, std::string_view key)
{
    TBatch b;
    b.DeleteKey(section, key);
    return Apply(b);
}

} // namespace zuv
