// Runs a fuzz target's FuzzOne over every file of the folders (or files) given on the
// command line. A crash, a sanitizer report or a broken invariant ends it abnormally.

#include "fuzz/FuzzTarget.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i)
    {
        const fs::path arg(argv[i]);
        if (fs::is_directory(arg))
        {
            for (const auto& entry : fs::recursive_directory_iterator(arg))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        }
        else if (fs::is_regular_file(arg))
            files.push_back(arg);
        else
        {
            std::fprintf(stderr, "No such corpus: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty())
    {
        std::fprintf(stderr, "Empty corpus: nothing replayed\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
        {
            std::fprintf(stderr, "Cannot read %s\n", file.c_str());
            return 2;
        }
        std::fprintf(stderr, "%s\n", file.c_str());
        FuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("Replayed %zu inputs\n", files.size());
    return 0;
}
