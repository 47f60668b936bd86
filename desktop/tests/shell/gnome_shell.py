#!/usr/bin/env python3
"""A person's pointer and eyes on a headless GNOME Shell, through the compositor's own D-Bus
services on the session bus (DBUS_SESSION_BUS_ADDRESS).

    gnome_shell.py serve SOCKET       keeps a remote-desktop session and takes commands on SOCKET
    gnome_shell.py send SOCKET WORDS...  one command; prints the answer

Commands:

    move X Y            the pointer to (X, Y) of the screen
    click               the left button, pressed and released
    screenshot FILE     the whole screen as PNG

The pointer moves by relative motions (absolute ones need a screen-cast stream, which needs
PipeWire): at the start it is pushed into the top left corner, where the screen's edges hold it,
and from there the server keeps count of where it is. The screenshot service answers only callers
it knows, the screenshot tool among them: the server takes that tool's bus name.
"""

import sys
import time

import dbus

from virtual_pointer import send, serve_commands

BUTTON_LEFT = 0x110  # BTN_LEFT
MUTTER = "org.gnome.Mutter.RemoteDesktop"


def serve(path):
    bus = dbus.SessionBus()
    bus.request_name("org.gnome.Screenshot")
    shooter = dbus.Interface(
        bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot"),
        "org.gnome.Shell.Screenshot",
    )
    desktop = dbus.Interface(bus.get_object(MUTTER, "/org/gnome/Mutter/RemoteDesktop"), MUTTER)
    session = dbus.Interface(bus.get_object(MUTTER, desktop.CreateSession()), MUTTER + ".Session")
    session.Start()
    session.NotifyPointerMotionRelative(-100000.0, -100000.0)
    at = [0, 0]

    def run(words):
        if len(words) == 3 and words[0] == "move":
            x, y = int(words[1]), int(words[2])
            session.NotifyPointerMotionRelative(float(x - at[0]), float(y - at[1]))
            at[:] = [x, y]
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
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        return serve(sys.argv[2])
    if len(sys.argv) > 3 and sys.argv[1] == "send":
        return send(sys.argv[2], sys.argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
