#!/usr/bin/python3
# A file manager on a test's own session bus: it owns org.freedesktop.FileManager1, notes every
# ShowItems and ShowFolders call in <dir>/calls.log, and answers a call only once <dir>/release
# exists, so a test decides when the reply comes. "ready" is written to <dir>/calls.log once the
# name is owned. Usage: fake_file_manager.py <dir>
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface>
</node>
"""

folder = sys.argv[1]
log_path = os.path.join(folder, "calls.log")
release_path = os.path.join(folder, "release")


def note(line):
    with open(log_path, "a") as log:
        log.write(line + "\n")


def on_call(connection, sender, path, interface, method, params, invocation):
    uris, _startup = params.unpack()
    note(method + " " + " ".join(uris))

    def answer_when_released():
        if not os.path.exists(release_path):
            return True
        invocation.return_value(None)
        return False

    GLib.timeout_add(20, answer_when_released)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/FileManager1", info.interfaces[0], on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda connection, name: note("ready"), lambda connection, name: sys.exit(1))
GLib.MainLoop().run()
