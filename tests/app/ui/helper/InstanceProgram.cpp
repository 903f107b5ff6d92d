// Claims the single instance as the program does and says on standard output what came of it:
// "holding" (then "asked" each time a later launch asks it to show itself, and "shown" once that
// showing, made to take INSTANCE_SHOW_MS milliseconds, is done), "handed over" before it ends
// with 0, or "not answering: <why>" before it ends with 1.
#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/ui/SingleInstance.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<Sayloft::SingleInstance> instance;
    try {
        instance = Sayloft::SingleInstance::claim();
    } catch (const Sayloft::InstanceNotAnswering& error) {
        std::printf("not answering: %s\n", error.what());
        return 1;
    }
    if (!instance) {
        std::printf("handed over\n");
        return 0;
    }
    const char* showTime = std::getenv("INSTANCE_SHOW_MS");
    instance->onShowRequested([showTime] {
        std::printf("asked\n");
        QThread::msleep(showTime ? std::strtoul(showTime, nullptr, 10) : 0);
        std::printf("shown\n");
    });
    std::printf("holding\n");
    return application.exec();
}
