#!/usr/bin/env python3
"""A person's pointer and eyes on a headless GNOME Shell, through the compositor's own D-Bus
services on the session bus (DBUS_SESSION_BUS_ADDRESS).

    gnome_shell.py serve SOCKET W H   keeps a remote-desktop session on a W x H screen and takes
                                      commands on SOCKET
    gnome_shell.py send SOCKET WORDS...  one command; prints the answer

Commands:

    move X Y            the pointer to (X, Y) of the screen
    click               the left button, pressed and released
    screenshot FILE     the whole screen as PNG

The pointer moves by relative motions (absolute ones need a screen-cast stream, which needs
PipeWire): each move first pushes it into the bottom right corner, where the screen's edges hold
it, and goes on from there. (A motion sent while the session's input device is still being made
may be lost; each move stands on its own. The top left corner would open the overview.) The screenshot service answers only callers
it knows, the screenshot tool among them: the server takes that tool's bus name.
"""

import sys
import time

import dbus

from virtual_pointer import send, serve_commands

BUTTON_LEFT = 0x110  # BTN_LEFT
MUTTER = "org.gnome.Mutter.RemoteDesktop"


def serve(path, width, height):
    bus = dbus.SessionBus()
    bus.request_name("org.gnome.Screenshot")
    shooter = dbus.Interface(
        bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot"),
        "org.gnome.Shell.Screenshot",
    )
    desktop = dbus.Interface(bus.get_object(MUTTER, "/org/gnome/Mutter/RemoteDesktop"), MUTTER)
    session = dbus.Interface(bus.get_object(MUTTER, desktop.CreateSession()), MUTTER + ".Session")
    session.Start()

    def run(words):
        if len(words) == 3 and words[0] == "move":
            x, y = int(words[1]), int(words[2])
            session.NotifyPointerMotionRelative(100000.0, 100000.0)
            session.NotifyPointerMotionRelative(float(x - (width - 1)), float(y - (height - 1)))
        elif words == ["click"]:
            session.NotifyPointerButton(BUTTON_LEFT, True)
            time.sleep(0.05)
            session.NotifyPointerButton(BUTTON_LEFT, False)
        elif len(words) == 2 and words[0] == "screenshot":
            done, _ = shooter.Screenshot(False, False, words[1])
            if not done:
                return "error: no screenshot"
        else:
            return f"error: unknown command {' '.join(words)!r}"
        return "ok"

    serve_commands(path, run)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        return serve(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if len(sys.argv) > 3 and sys.argv[1] == "send":
        return send(sys.argv[2], sys.argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
