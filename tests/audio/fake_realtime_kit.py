#!/usr/bin/python3
"""A stand-in for RealtimeKit (org.freedesktop.RealtimeKit1) on the bus at
DBUS_SYSTEM_BUS_ADDRESS. It publishes the service's limits and, like the real service,
accepts a thread only from a caller whose RLIMIT_RTTIME (soft and hard) is within
RTTimeUSecMax and only for one of the caller's own threads. It changes no scheduling:
it prints each request as
  "MakeThreadRealtime thread=<tid> priority=<n> rttime=<soft>/<hard> comm=<name>"
and answers with org.freedesktop.DBus.Error.AccessDenied when started with --refuse.
"""
import argparse
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.RealtimeKit1"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"


def rttime_limits(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                soft, hard = line.split()[3:5]
                return soft, hard
    return "?", "?"


def within(limit, maximum):
    return limit != "unlimited" and int(limit) <= maximum


class RealtimeKit(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, "/org/freedesktop/RealtimeKit1")
        self.bus = bus
        self.options = options

    def request(self, method, tid, priority, sender):
        pid = int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetConnectionUnixProcessID", "s", (sender,)))
        soft, hard = rttime_limits(pid)
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            name = "?"
        print(f"{method} thread={tid} priority={priority} rttime={soft}/{hard} comm={name}", flush=True)
        if self.options.refuse:
            raise dbus.exceptions.DBusException("refused by the test", name=ACCESS_DENIED)
        maximum = self.options.rttime_usec_max
        if not (within(soft, maximum) and within(hard, maximum)):
            raise dbus.exceptions.DBusException("RLIMIT_RTTIME above RTTimeUSecMax", name=ACCESS_DENIED)
        if name == "?" or priority > self.options.max_priority:
            raise dbus.exceptions.DBusException("not a thread of the caller, or too high", name=ACCESS_DENIED)

    @dbus.service.method(SERVICE, in_signature="tu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtime(self, thread, priority, sender=None):
        self.request("MakeThreadRealtime", int(thread), int(priority), sender)

    @dbus.service.method(SERVICE, in_signature="ttu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtimeWithPID(self, process, thread, priority, sender=None):
        self.request("MakeThreadRealtimeWithPID", int(thread), int(priority), sender)

    @dbus.service.method(SERVICE, in_signature="ti", out_signature="", sender_keyword="sender")
    def MakeThreadHighPriority(self, thread, priority, sender=None):
        print(f"MakeThreadHighPriority thread={int(thread)} priority={int(priority)}", flush=True)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "MaxRealtimePriority": dbus.Int32(self.options.max_priority),
            "MinNiceLevel": dbus.Int32(-15),
            "RTTimeUSecMax": dbus.Int64(self.options.rttime_usec_max),
        }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-priority", type=int, default=20)
    parser.add_argument("--rttime-usec-max", type=int, default=200000)
    parser.add_argument("--refuse", action="store_true")
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    kit = RealtimeKit(bus, options)
    name = dbus.service.BusName(SERVICE, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del kit, name


if __name__ == "__main__":
    sys.exit(main())
