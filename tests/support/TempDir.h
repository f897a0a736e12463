#pragma once

#include <string>

namespace zuv::test
{

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TTempDir
{
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // The folder, without a trailing "/".
    [[nodiscard]] const std::string& Path() const { return FPath; }
    // Path() + "/" + name.
    [[nodiscard]] std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

} // namespace zuv::test
