#!/usr/bin/python3
# A stand-in for the desktop's screen saver on the session bus of DBUS_SESSION_BUS_ADDRESS: it
# owns org.freedesktop.ScreenSaver and appends one line per call to the log file it is given,
#   Inhibit <cookie> <application>|<reason>
#   UnInhibit <cookie>
# after "ready" once it owns the name. Cookies count up from 1001; an unknown one is refused.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.ScreenSaver"


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.log = log
        self.next = 1001
        self.held = set()

    def write(self, line):
        self.log.write(line + "\n")
        self.log.flush()

    @dbus.service.method(NAME, in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        cookie = self.next
        self.next += 1
        self.held.add(cookie)
        self.write(f"Inhibit {cookie} {application}|{reason}")
        return dbus.UInt32(cookie)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        if cookie not in self.held:
            raise dbus.exceptions.DBusException(f"no inhibition {cookie}", name=NAME + ".Error")
        self.held.remove(cookie)
        self.write(f"UnInhibit {cookie}")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    with open(sys.argv[1], "a", encoding="utf-8") as log:
        service = ScreenSaver(bus, log)
        name = dbus.service.BusName(NAME, bus, do_not_queue=True)
        service.write("ready")
        GLib.MainLoop().run()
        del name


if __name__ == "__main__":
    main()
