#!/usr/bin/python3
"""Drives the running Kivaro VPN window through the accessibility bus (AT-SPI), the way a
screen-reader user or an automation tool would: finds controls by role and accessible name and
activates them. Prints one "step: NAME" line per milestone reached, "number: DIGITS" and
"exit-ip: ADDRESS" when seen, and exits 0 when every step asked for is done. After connecting
and disconnecting it signs out from the Account tab and signs in again with the number it read.

With --through connected it stops there, leaving the tunnel up. With --after-kill GOFILE it
drives a window started again after the app was killed while connected: the shell comes back
signed in and DISCONNECTED; it connects, waits for GOFILE to exist, then disconnects.

usage: e2e_connect_driver.py PID [--through shell|connected|connect] [--after-kill GOFILE]
"""
import os
import re
import sys
import time

import pyatspi

NUMBER = re.compile(r"\b(\d{4} \d{4} \d{4} \d{4})\b")
IPV4 = re.compile(r"\b(\d{1,3}(?:\.\d{1,3}){3})\b")


def log(line):
    print(line, flush=True)


def app_of(pid, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.2)
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def texts(app):
    """Names and text contents of everything shown."""
    out = []
    for node in walk(app):
        if not showing(node):
            continue
        try:
            if node.name:
                out.append(node.name)
            text = node.queryText()
            out.append(text.getText(0, -1))
        except Exception:
            pass
    return out


def visible(node):
    try:
        return node.getState().contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def find(app, predicate, timeout, what, on_screen=True):
    """A control that is shown; with on_screen=False also one scrolled out of the window's view,
    which the accessibility bus reports as visible but not showing."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for node in walk(app):
            try:
                if (showing(node) if on_screen else visible(node)) and predicate(node):
                    return node
            except Exception:
                continue
        time.sleep(0.2)
    raise SystemExit("not found within %ss: %s" % (timeout, what))


def named(name, roles=None):
    def test(node):
        return node.name == name and (roles is None or node.getRole() in roles)
    return test


def act(node, what):
    """Presses a control through its own accessibility action, as a screen reader does; fails
    when it offers none."""
    try:
        action = node.queryAction()
    except NotImplementedError:
        raise SystemExit("%s offers no action" % what)
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            if not action.doAction(i):
                raise SystemExit("%s refused its action" % what)
            return
    raise SystemExit("%s offers no click action" % what)


def press(node):
    """The control's own action when it has one; otherwise a pointer click on its middle."""
    try:
        action = node.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                action.doAction(i)
                return
    except NotImplementedError:
        pass
    ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    pyatspi.Registry.generateMouseEvent(ext.x + ext.width // 2, ext.y + ext.height // 2,
                                        pyatspi.MOUSE_B1C)


def dump(app):
    """What the window shows, for a failure report."""
    seen = []
    for node in walk(app):
        if not showing(node):
            continue
        try:
            seen.append("%s %r" % (node.getRoleName(), node.name))
        except Exception:
            pass
    return seen


def wait_text(app, pattern, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for t in texts(app):
            m = pattern.search(t) if hasattr(pattern, "search") else (t if t == pattern else None)
            if m:
                return m
        time.sleep(0.2)
    for line in dump(app):
        log("shown: " + line)
    raise SystemExit("not shown within %ss: %s" % (timeout, what))


def after_kill(app, go_file):
    buttons = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)
    find(app, named("Home", buttons), 60, "the main shell")
    log("step: shell")
    wait_text(app, "DISCONNECTED", 30, "DISCONNECTED")
    log("step: disconnected-shown")
    buttons_only = (pyatspi.ROLE_PUSH_BUTTON,)
    act(find(app, named("connect", buttons_only), 30, "the connect button"), "the connect button")
    wait_text(app, "CONNECTED", 60, "CONNECTED")
    m = wait_text(app, IPV4, 30, "the exit address")
    log("exit-ip: " + m.group(1))
    log("step: connected")
    deadline = time.time() + 60
    while not os.path.exists(go_file) and time.time() < deadline:
        time.sleep(0.1)
    act(find(app, named("disconnect", buttons_only), 10, "the disconnect button"),
        "the disconnect button")
    wait_text(app, "DISCONNECTED", 60, "DISCONNECTED")
    log("step: disconnected")


def main():
    pid = int(sys.argv[1])
    through = "connect"
    if "--through" in sys.argv:
        through = sys.argv[sys.argv.index("--through") + 1]
    buttons = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)

    app = app_of(pid, 30)
    if app is None:
        raise SystemExit("the app never appeared on the accessibility bus")
    log("step: app")
    if "--after-kill" in sys.argv:
        after_kill(app, sys.argv[sys.argv.index("--after-kill") + 1])
        return

    press(find(app, named("Create new account", buttons), 30, "Create new account"))
    log("step: create")
    m = wait_text(app, NUMBER, 30, "the account number")
    number = m.group(1).replace(" ", "")
    log("number: " + number)
    log("step: revealed")

    press(find(app, named("I saved it", buttons), 10, "I saved it"))
    find(app, named("Home", buttons), 30, "the main shell")
    log("step: shell")
    if through == "shell":
        return

    buttons_only = (pyatspi.ROLE_PUSH_BUTTON,)
    connect = find(app, named("connect", buttons_only), 30, "the connect button")
    log("step: home")
    act(connect, "the connect button")
    wait_text(app, "CONNECTED", 60, "CONNECTED")
    m = wait_text(app, IPV4, 30, "the exit address")
    log("exit-ip: " + m.group(1))
    log("step: connected")
    if through == "connected":
        return

    act(find(app, named("disconnect", buttons_only), 10, "the disconnect button"),
        "the disconnect button")
    wait_text(app, "DISCONNECTED", 60, "DISCONNECTED")
    find(app, lambda n: n.name == "connect", 30, "the connect control again")
    log("step: disconnected")

    press(find(app, named("Account", buttons), 10, "the Account tab"))
    # The account page is taller than the window: the button may lie below its scrolled view.
    press(find(app, named("Sign out", buttons), 30, "Sign out", on_screen=False))
    question = find(app, lambda n: n.getRole() == pyatspi.ROLE_DIALOG and n.name == "Sign out?",
                    10, "the sign-out question")
    press(find(question, named("Sign out", buttons), 10, "the question's Sign out"))
    find(app, named("Create new account", buttons), 30, "the welcome screen")
    log("step: signed-out")

    press(find(app, named("I already have an account", buttons), 10, "I already have an account"))
    fields = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
    field = find(app, named("Enter your account number", fields), 30, "the number field")
    field.queryEditableText().insertText(0, number, len(number))
    press(find(app, named("Sign in", buttons), 10, "Sign in"))
    find(app, named("Home", buttons), 30, "the main shell again")
    log("step: signed-in-again")


if __name__ == "__main__":
    try:
        main()
    except SystemExit as e:
        if e.code not in (None, 0):
            log("fail: %s" % e.code)
            sys.exit(1)
