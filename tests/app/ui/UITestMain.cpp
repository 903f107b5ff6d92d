// The interface's tests run in a QApplication on Qt's offscreen platform, with HOME and the XDG
// folders in a temporary folder of their own, so that settings never touch the user's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const auto set = [&](const char* name, const char* folder) {
        const QString path = home.filePath(folder);
        QDir().mkpath(path);
        setenv(name, path.toLocal8Bit().constData(), 1);
    };
    set("HOME", "home");
    set("XDG_CONFIG_HOME", "home/.config");
    set("XDG_DATA_HOME", "home/.local/share");
    set("XDG_CACHE_HOME", "home/.cache");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
