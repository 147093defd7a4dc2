"""The real bundle in a session of its own, for the benchmarks that drive it from outside: a
private session bus, Xvfb without GLX under openbox, an unlocked keyring, the accessibility bus,
the local backend, and build/bundle/kivaro with the stand-in sing-box and pkexec. Driven through
the accessibility bus with the end-to-end test's driver functions.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, os.environ.get("KIVARO_BUILD_DIR", "build"))
sys.path.insert(0, os.path.join(ROOT, "tests/integration"))


def in_session():
    """Re-runs this script inside a private session bus unless already there."""
    if os.environ.get("KIVARO_IDLE_BENCH_SESSION"):
        return
    env = dict(os.environ, KIVARO_IDLE_BENCH_SESSION="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    home = tempfile.mkdtemp(prefix="kivaro-idle-home-")
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env["XDG_RUNTIME_DIR"] = home
    os.chmod(home, 0o700)
    rc = subprocess.call(["dbus-run-session", "--", sys.executable] + sys.argv, env=env)
    shutil.rmtree(home, ignore_errors=True)
    sys.exit(rc)


def wait_until(test, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if test():
            return
        time.sleep(0.1)
    sys.exit("timed out: " + what)


def start_services():
    started = []
    display = ":%d" % (500 + os.getpid() % 400)
    started.append(subprocess.Popen(
        ["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-extension", "GLX"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    os.environ["DISPLAY"] = display
    wait_until(lambda: subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL).returncode == 0, 10, "Xvfb")
    # A window manager: without one a window cannot be minimised.
    started.append(subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL))
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"bench")
    keyring.stdin.close()
    started.append(keyring)
    subprocess.run(["gdbus", "wait", "--session", "--timeout", "5", "org.freedesktop.secrets"])
    subprocess.run(["dbus-update-activation-environment", "DISPLAY"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    a11y = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(a11y)
    wait_until(lambda: b"unix:" in subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
         "--method", "org.a11y.Bus.GetAddress"], capture_output=True).stdout, 10,
        "the accessibility bus")
    return started


def start_backend():
    backend = subprocess.Popen([os.path.join(BUILD, "tools/devbackend/devbackend"), "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    origin = backend.stdout.readline().strip()
    if not origin.startswith("http://127.0.0.1:"):
        sys.exit("the local backend did not start")
    return backend, origin


def control(origin, what, body):
    request = urllib.request.Request(origin + "/_control/" + what, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=5) as answer:
        return answer.read()


def start_app(origin, scratch):
    root = os.path.join(scratch, "root")
    for d in ("etc/polkit-1/localauthority/50-local.d", "etc/polkit-1/rules.d"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.update({
        "PATH": os.path.join(ROOT, "tests/standins") + ":" + env["PATH"],
        "KIVARO_PKEXEC": "run", "KIVARO_PKEXEC_ROOT": root,
        # pkexec is run by its absolute path; a local build takes the stand-in's from here.
        "KIVARO_PKEXEC_PROGRAM": os.path.join(ROOT, "tests/standins/pkexec"),
        "KIVARO_PKEXEC_ARGV": os.path.join(scratch, "pkexec-argv"), "KIVARO_PKCHECK_EXIT": "0",
        "XDG_DATA_HOME": os.path.join(scratch, "data"), "LANGUAGE": "en", "LANG": "C.UTF-8",
        "KIVARO_API_ORIGIN": origin,
    })
    return subprocess.Popen([os.path.join(BUILD, "bundle/kivaro")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)



class Bundle:
    """Everything started for one run; stop() ends it in reverse order."""

    def __init__(self):
        for tool in ("openbox", "xdotool"):
            if not shutil.which(tool):
                sys.exit(tool + " is missing (scripts/setup installs it)")
        if not os.path.exists(os.path.join(BUILD, "bundle/kivaro")):
            sys.exit("build the bundle first (scripts/build)")
        self.started = start_services()
        self.backend, self.origin = start_backend()
        self.scratch = tempfile.mkdtemp(prefix="kivaro-bench-")
        self.app = start_app(self.origin, self.scratch)
        import pyatspi
        import e2e_connect_driver as drive
        self.atspi, self.drive = pyatspi, drive
        self.node = drive.app_of(self.app.pid, 60)
        if self.node is None:
            sys.exit("the app never appeared on the accessibility bus")

    def sign_up(self):
        """A new account, through to the home screen; gives the connect button."""
        drive, atspi = self.drive, self.atspi
        buttons = (atspi.ROLE_PUSH_BUTTON, atspi.ROLE_TOGGLE_BUTTON)
        drive.press(drive.find(self.node, drive.named("Create new account", buttons), 30,
                               "Create new account"))
        drive.wait_text(self.node, drive.NUMBER, 30, "the account number")
        drive.press(drive.find(self.node, drive.named("I saved it", buttons), 10, "I saved it"))
        return self.button("connect")

    def button(self, name):
        return self.drive.find(self.node, self.drive.named(name, (self.atspi.ROLE_PUSH_BUTTON,)),
                               30, "the %s button" % name)

    def control(self, what, body):
        return control(self.origin, what, body)

    def stop(self):
        self.app.terminate()
        self.app.wait()
        pid_file = os.path.join(self.scratch, "data/kivaro/sing-box.pid")
        if os.path.exists(pid_file):
            try:
                os.kill(int(open(pid_file).read().split()[0]), 15)
            except (ValueError, OSError):
                pass
        self.backend.terminate()
        for p in reversed(self.started):
            p.terminate()
        shutil.rmtree(self.scratch, ignore_errors=True)
