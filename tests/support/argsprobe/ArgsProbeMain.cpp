// Prints how the program's own command line reads when parsed from an empty text (the
// process's arguments), so a test can start it with arguments of its choosing.
#include "zuvserver/foundation/PZQCommandLine.h"

#include <iostream>

int main()
{
    const zuv::TPZQCommandLine cmd("");
    std::cout << "params=" << cmd.Params() << "\n"
              << "count=" << cmd.ParamCount() << "\n"
              << "conf=" << cmd.GetValue("C", "conf") << "\n"
              << "console=" << cmd.GetOption("c", "console") << "\n"
              << "b=" << cmd.GetOption("b") << "\n"
              << "log=" << cmd.GetValue("l", "log") << "\n";
    return 0;
}
