// Relaunches itself through RelaunchHelper and prints "quit after <ms> ms" when its event loop
// ends. Its second instance (RELAUNCH_GENERATION is set by the first) only writes its arguments,
// each ended by a NUL, to the file RELAUNCH_RECORD names. With RELAUNCH_EXECUTABLE set, the
// first instance starts that program with its own arguments instead.
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/ui/RelaunchHelper.h"

int main(int argc, char** argv) {
    if (std::getenv("RELAUNCH_GENERATION")) {
        const std::string record = std::getenv("RELAUNCH_RECORD");
        {
            std::ofstream out(record + ".part", std::ios::binary);
            for (int i = 0; i < argc; ++i)
                out << argv[i] << '\0';
        }
        std::rename((record + ".part").c_str(), record.c_str());
        return 0;
    }
    setenv("RELAUNCH_GENERATION", "2", 1);
    QCoreApplication application(argc, argv);
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    QTimer::singleShot(0, [&] {
        start = Clock::now();
        if (const char* other = std::getenv("RELAUNCH_EXECUTABLE"))
            Sayloft::RelaunchHelper::relaunch(other, std::vector<std::string>(argv, argv + argc));
        else
            Sayloft::RelaunchHelper::relaunch();
    });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("quit after %lld ms\n", static_cast<long long>(elapsed.count()));
    });
    return application.exec();
}
