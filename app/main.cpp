// The sayloft program: hands the command line to the entry, which picks the mode.
#include <string>
#include <vector>

#include "app/cli/SayloftMain.h"

int main(int argc, char** argv) {
    return Sayloft::SayloftMain::main(std::vector<std::string>(argv, argv + argc));
}
