// The sayloft program: the entry picks the mode from the command line; without a command-line
// mode it runs the tray application.
#include <string>
#include <vector>

#include "app/cli/SayloftMain.h"
#include "app/ui/SayloftApplication.h"

int main(int argc, char** argv) {
    return Sayloft::SayloftMain::main(std::vector<std::string>(argv, argv + argc),
                                      [&] { return Sayloft::SayloftApplication::run(argc, argv); });
}
