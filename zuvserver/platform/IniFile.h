#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv
{

// An INI file of "[Section]" and "Key=Value" lines. Section and key names compare
// without regard to ASCII case; a missing key reads as the caller's default.
//
// Every read looks at the file as it is now, so a write from another object or
// process is seen at once. Every write goes to the file at once: under an advisory
// flock the current file is read, changed, written to a temporary file beside it
// and renamed over it, so readers never see half a file and concurrent writers do
// not lose each other's keys. A new file is created with mode 0600 (it holds
// passwords); an existing file keeps its mode, except that a write of a secret makes a
// file that others may read owner-only. Comments and unknown lines survive.
//
// Values keep leading and trailing blanks by being written between double quotes;
// a value with a line break or NUL, or a name that would change the file's
// structure, is refused (false and LastError) so input can never add keys.
class TIniFile
{
public:
    explicit TIniFile(std::string fileName);

    [[nodiscard]] const std::string& FileName() const { return FFileName; }

    // Whether the file can keep the value: one value a line, so no line break or NUL.
    [[nodiscard]] static bool CanHoldValue(std::string_view value);

    [[nodiscard]] std::string ReadString(std::string_view section, std::string_view key,
                                         std::string_view defaultValue) const;
    // Decimal (optionally signed) or 0x-prefixed hexadecimal; anything else gives the default.
    [[nodiscard]] int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
    [[nodiscard]] int64_t ReadInt64(std::string_view section, std::string_view key,
                                    int64_t defaultValue) const;
    // An integer that is not 0 is true.
    [[nodiscard]] bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    // As WriteString, for a value no one but the file's owner may read (a password, a private
    // key): a file that its group or others may read or write loses those rights in the same
    // write (0644 becomes 0600), and TakeOwnerOnlyNotice says so. An empty value is no secret.
    bool WriteSecret(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, int64_t value);
    // Written as "1" or "0".
    bool WriteBool(std::string_view section, std::string_view key, bool value);

    [[nodiscard]] std::vector<std::string> ReadSections() const;
    // The key names of a section, in file order.
    [[nodiscard]] std::vector<std::string> ReadSection(std::string_view section) const;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>
    ReadSectionValues(std::string_view section) const;
    [[nodiscard]] bool SectionExists(std::string_view section) const;
    [[nodiscard]] bool ValueExists(std::string_view section, std::string_view key) const;

    bool EraseSection(std::string_view section);
    bool DeleteKey(std::string_view section, std::string_view key);

    // Several changes made in one write, all or none: for a whole server section, say.
    class TBatch
    {
    public:
        void WriteString(std::string_view section, std::string_view key, std::string_view value);
        void WriteSecret(std::string_view section, std::string_view key, std::string_view value);
        void WriteInteger(std::string_view section, std::string_view key, int64_t value);
        void WriteBool(std::string_view section, std::string_view key, bool value);
        void DeleteKey(std::string_view section, std::string_view key);
        void EraseSection(std::string_view section);
        [[nodiscard]] bool Empty() const { return FOps.empty(); }

    private:
        friend class TIniFile;
        enum class TKind
        {
            Write,
            DeleteKey,
            EraseSection
        };
        struct TOp
        {
            TKind kind;
            std::string section, key, value;
            bool secret = false;
        };
        std::vector<TOp> FOps;
    };
    // Applies the batch in order under one lock and one write; nothing is written when
    // any change is refused (false and LastError).
    bool Apply(const TBatch& batch);

    // Removes the temporary files that writes cut short (the process killed between
    // the temporary file and its rename) left beside the file: the file's name followed
    // by ".tmp-" and six characters, regular files only. Done under the file's lock, so
    // a write in progress elsewhere keeps its own. Gives the names removed.
    std::vector<std::string> RemoveLeftoverTempFiles();

    // Writes are already on disk; kept for callers written against a buffered INI object.
    void UpdateFile() {}

    [[nodiscard]] const std::string& LastError() const { return FLastError; }

    // The line for the log when a write of a secret has made the file owner-only since the
    // last call, naming the file and its modes; empty otherwise. Once told, it is cleared.
    [[nodiscard]] std::string TakeOwnerOnlyNotice();

    struct TDocument;

private:
    template <typename Change> bool Modify(Change&& change, bool secret);

    const std::string FFileName;
    std::string FLastError;
    unsigned FOwnerOnlyFrom = 0; // the mode a write of a secret took from the file; 0 for none
};

} // namespace zuv
