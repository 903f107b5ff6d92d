#include "tests/app/ui/xcb/XDisplay.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace XcbTest {
namespace {

// A cookie of 16 random bytes, in hex.
std::string newCookie() {
    std::random_device random;
    std::string cookie;
    for (int byte = 0; byte < 16; ++byte) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(random() & 0xff));
        cookie += hex;
    }
    return cookie;
}

// Adds the cookie for the display to the authority file.
void addCookie(const std::string& file, const std::string& display, const std::string& cookie) {
    const std::string command =
        "xauth -q -f '" + file + "' add '" + display + "' . " + cookie + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("xauth could not write " + file);
}

} // namespace

XDisplay::XDisplay() {
    const std::string authority = folder_.file("xauthority");
    const std::string cookie = newCookie();
    // The server takes every cookie in its file, whatever display the entry names; clients look
    // theirs up by the display's number, known once the server has chosen it.
    addCookie(authority, ":0", cookie);
    int pipe[2];
    if (::pipe(pipe) != 0)
        throw std::runtime_error("no pipe for Xvfb");
    const std::string log = folder_.file("xvfb.log");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        ::close(pipe[0]);
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(output, 1);
        ::dup2(output, 2);
        const std::string fd = std::to_string(pipe[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-nolisten", "unix", "-noreset", "-auth", authority.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    std::string number;
    char c = 0;
    while (::read(pipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipe[0]);
    if (pid_ < 0 || number.empty())
        throw std::runtime_error("Xvfb did not start; see " + log);
    addCookie(authority, ":" + number, cookie);
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("XAUTHORITY", authority.c_str(), 1);
}

XDisplay::~XDisplay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

OtherProgram::OtherProgram() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
        throw std::runtime_error("the other program cannot open the display");
    auto* display = static_cast<Display*>(display_);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
    XSync(display, False);
}

OtherProgram::~OtherProgram() {
    XCloseDisplay(static_cast<Display*>(display_));
}

} // namespace XcbTest
