#pragma once

#include <map>
#include <string>
#include <vector>

namespace zuv
{

// The program's command line: keys start with one or two dashes; a key followed by a
// value is a parameter, a key alone an option. Every key is looked up by a short and a
// long name ("-c" / "--console"); keys are case-sensitive ("C" is not "c").
//
// A dash starts a key only at the start of an argument, so values such as
// "/var/lib/zuv-server" stay whole. A key runs to the first blank; everything after
// it up to the next key, blanks included, is its value (trimmed). A key given twice
// keeps its last value; ParamCount counts both.
class TPZQCommandLine
{
public:
    // Parses cmdParams; when it is empty, the process's own arguments.
    explicit TPZQCommandLine(const std::string& cmdParams = std::string());
    // Parses the given arguments (without the program name), each one an argument of
    // its own, so a value with " -" inside a quoted argument stays whole.
    explicit TPZQCommandLine(const std::vector<std::string>& args);

    // True when keyShort, or else keyLong (when not empty), was given without a value.
    [[nodiscard]] bool GetOption(const std::string& keyShort, const std::string& keyLong = {}) const;
    // The value of keyShort, or else of keyLong (when not empty); empty when neither has one.
    [[nodiscard]] std::string GetValue(const std::string& keyShort, const std::string& keyLong = {}) const;

    // The whole text that was parsed.
    [[nodiscard]] const std::string& Params() const { return FParamStr; }
    [[nodiscard]] int ParamCount() const { return FParamCount; }

    // The process's own arguments after the program name (from /proc/self/cmdline).
    [[nodiscard]] static std::vector<std::string> ProcessArguments();

private:
    // Parses text; a dash at a position in keyStarts may start a key.
    void Parse(const std::string& text, const std::vector<bool>& keyStarts);
    void AddPair(const std::string& key, const std::string& value);
    void ParseArguments(const std::vector<std::string>& args);

    std::string FParamStr;
    std::map<std::string, std::string> FParams;  // keys given with a value
    std::map<std::string, std::string> FOptions; // keys given alone; each value "1"
    int FParamCount = 0;
};

} // namespace zuv
