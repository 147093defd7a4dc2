#!/usr/bin/python3
"""Drives a Kivaro VPN AppImage through its self-update over the accessibility bus: creates an
account, presses "Update" on the update card, then waits for the restarted client (another
process) to reach the main shell. Prints "step: NAME" per milestone and "new-pid: PID".

usage: e2e_update_driver.py RUNTIME_PID
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_connect_driver as ui  # noqa: E402
import pyatspi  # noqa: E402


def child_of(pid, timeout):
    """The client the AppImage runtime started (AppRun is the launcher itself); the runtime's
    other child is the mount's file-system process."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) != pid:
                    continue
                exe = os.path.basename(os.readlink("/proc/%s/exe" % entry))
                if exe in ("kivaro", "AppRun"):
                    return int(entry)
            except (OSError, IndexError, ValueError):
                continue
        time.sleep(0.2)
    raise SystemExit("the runtime started no client")


def other_app(old_pid, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                pid = app.get_process_id()
                exe = os.readlink("/proc/%d/exe" % pid)
                if pid != old_pid and os.path.basename(exe) == "kivaro":
                    return app, pid
            except Exception:
                pass
        time.sleep(0.2)
    raise SystemExit("no restarted client on the accessibility bus")


def main():
    buttons = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)
    pid = child_of(int(sys.argv[1]), 30)
    app = ui.app_of(pid, 30)
    if app is None:
        raise SystemExit("the app never appeared on the accessibility bus")
    ui.log("step: app")
    ui.press(ui.find(app, ui.named("Create new account", buttons), 30, "Create new account"))
    ui.wait_text(app, ui.NUMBER, 30, "the account number")
    ui.press(ui.find(app, ui.named("I saved it", buttons), 10, "I saved it"))
    ui.find(app, ui.named("Home", buttons), 30, "the main shell")
    ui.log("step: shell")
    ui.press(ui.find(app, ui.named("Update", buttons), 60, "the update card's Update button"))
    ui.log("step: update")
    new_app, new_pid = other_app(pid, 180)
    ui.log("new-pid: %d" % new_pid)
    ui.find(new_app, ui.named("Home", buttons), 60, "the restarted client's main shell")
    ui.log("step: new-shell")


if __name__ == "__main__":
    try:
        main()
    except SystemExit as e:
        if e.code not in (None, 0):
            ui.log("fail: %s" % e.code)
            sys.exit(1)
