#include <cstdio>

// The program body: every run mode is chosen inside the server host's start-up.
int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::printf("ZUV Server %s\n", ZUV_VERSION_TEXT);
    return 0;
}
