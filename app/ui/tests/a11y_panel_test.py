#!/usr/bin/python3
# The device panel as a screen reader reads it: kivpro on a real X server, with six
# units of kivsim, programs them all through the ISP button pressed over the
# accessibility bus; one unit is pulled during its run. Read through AT-SPI after the
# run: one row per unit, the pulled unit's own row failed and every other passed, and
# the summary line counting 5 passed and 1 failed, naming the pulled unit. A unit
# plugged in afterwards gets its row within 3 s.
#
#   a11y_panel_test.py KIVPRO KIVSIM SOURCE_DIR
#
# Needs DISPLAY, a session bus and the accessibility bus (a11y_panel_test.sh makes them).
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

UNITS = 6
PLUGGED = "KS000099"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, cond, seconds):
    end = time.monotonic() + seconds
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            fail("timed out after %g s waiting for %s" % (seconds, what))
        time.sleep(0.05)


def prepare(source, work):
    """A copy of the sample program folder and working folder, the settings naming the
    working folder and its firmware; Program All without disk images."""
    shutil.copytree(os.path.join(source, "data/program"), os.path.join(work, "program"))
    shutil.copytree(os.path.join(source, "data/work"), os.path.join(work, "work"))
    ini = os.path.join(work, "program/Kiv_Setting.ini")
    with open(ini, "rb") as f:
        text = f.read().decode("latin-1")
    values = {"WorkingPath": os.path.join(work, "work"), "F/W Name": os.path.join(work, "work/fw.bin"),
              "ISP_Mode": "0", "DskImgMode": "0"}
    for key, value in values.items():
        text, n = re.subn(r"(?m)^%s=[^\r\n]*" % re.escape(key), lambda _m: key + "=" + value, text)
        if n != 1:
            fail("%s: %d lines for %s" % (ini, n, key))
    with open(ini, "wb") as f:
        f.write(text.encode("latin-1"))
    return os.path.join(work, "program")


class Window:
    """kivpro's main window as the accessibility bus shows it."""

    def __init__(self, process):
        self.process = process
        self.app = wait_for("kivpro on the accessibility bus", self.find_app, 30)
        self.table = wait_for("the table named Devices", lambda: self.find(
            lambda a: a.getRole() == pyatspi.ROLE_TABLE and a.name == "Devices"), 10)
        self.isp = wait_for("the ISP button", lambda: self.find(
            lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name.startswith("ISP")), 10)
        self.summary = wait_for("the run summary", lambda: self.find(
            lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name == "Run summary"), 10)

    def find_app(self):
        if self.process.poll() is not None:
            fail("kivpro ended with status %d" % self.process.returncode)
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clearCache()
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == self.process.pid:
                    return app
            except Exception:  # an application leaving the bus meanwhile
                continue
        return None

    def find(self, pred):
        self.app.clearCache()
        return pyatspi.findDescendant(self.app, pred)

    def rows(self):
        """The panel's rows, each a dict of column header to the cell's accessible
        name (and "Result description" to the result cell's description)."""
        self.table.clearCache()
        t = self.table.queryTable()
        headers = [t.getColumnHeader(c).name for c in range(t.nColumns)]
        rows = []
        for r in range(t.nRows):
            row = {}
            for c, header in enumerate(headers):
                cell = t.getAccessibleAt(r, c)
                row[header] = cell.name if cell is not None else None
                if header == "Result" and cell is not None:
                    row["Result description"] = cell.description
            rows.append(row)
        return rows

    def summary_text(self):
        self.summary.clearCache()
        return self.summary.description

    def idle(self):
        self.isp.clearCache()
        return self.isp.getState().contains(pyatspi.STATE_SENSITIVE)


def row_of(rows, name):
    mine = [r for r in rows if (r.get("Port") or "").split(" ")[0] == name]
    return mine[0] if len(mine) == 1 else None


def main():
    if len(sys.argv) != 4:
        print("usage: a11y_panel_test.py KIVPRO KIVSIM SOURCE_DIR", file=sys.stderr)
        return 2
    kivpro, kivsim, source = (os.path.abspath(a) for a in sys.argv[1:])
    work = tempfile.mkdtemp(prefix="kivpro-a11y-")
    children = []
    try:
        program = prepare(source, work)
        sock = os.path.join(work, "kivsim.sock")
        log = open(os.path.join(work, "kivsim.log"), "w")
        children.append(subprocess.Popen(
            [kivsim, "serve", "--socket", sock, "--family", os.path.join(program, "TRAVOX.ini"),
             "--devices", str(UNITS)], stdout=log, stderr=subprocess.STDOUT))
        wait_for("kivsim's socket", lambda: os.path.exists(sock), 10)

        def sim(*words):
            done = subprocess.run([kivsim, "--socket", sock] + list(words), capture_output=True, text=True)
            if done.returncode != 0:
                fail("kivsim %s: %s" % (" ".join(words), done.stderr.strip()))
            return done.stdout

        units = [line.split()[1] for line in sim("list").splitlines() if line.strip()]
        if len(units) != UNITS:
            fail("kivsim lists %d units: %s" % (len(units), units))
        pulled = units[2]

        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   XDG_CONFIG_HOME=os.path.join(work, "config"), LANG="C.UTF-8", LC_ALL="C.UTF-8")
        app = subprocess.Popen([kivpro, "--sim", sock, "--program-dir", program], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "kivpro.err"), "w"))
        children.append(app)
        w = Window(app)
        wait_for("a row per unit before the run", lambda: len(w.rows()) == UNITS, 10)

        started = time.monotonic()
        isp = w.isp.queryAction()
        names = [isp.getName(i) for i in range(isp.nActions)]
        if "Press" not in names:
            fail("the ISP button offers no Press action: %s" % names)
        isp.doAction(names.index("Press"))

        # Pulled while its run goes on: once its own progress has moved and before it ends.
        def pulled_is_running():
            row = row_of(w.rows(), pulled)
            return row is not None and row.get("Progress") not in (None, "", "0%") and not row.get("Result")
        wait_for("%s running" % pulled, pulled_is_running, 30)
        at = row_of(w.rows(), pulled)
        sim("unplug", pulled)
        print("%s pulled at %r (%s), %.1f s into the run" % (pulled, at["Step"], at["Progress"],
                                                           time.monotonic() - started), flush=True)

        def ended():
            if not w.idle():
                return False
            m = re.search(r"(\d+) passed .* (\d+) failed", w.summary_text())
            return m is not None and int(m.group(1)) + int(m.group(2)) == UNITS
        wait_for("the run's end", ended, 90)
        print("the run ended %.1f s after ISP" % (time.monotonic() - started), flush=True)

        rows = w.rows()
        for r in rows:
            print("  %s" % r, flush=True)
        if len(rows) != UNITS:
            fail("%d rows after the run, one per unit expected (%d)" % (len(rows), UNITS))
        for name in units:
            row = row_of(rows, name)
            if row is None:
                fail("no single row for %s" % name)
            result = row.get("Result") or ""
            if name == pulled:
                if not result.startswith("Failed: "):
                    fail("the pulled unit's row reads %r, not a failure" % result)
                if not re.match(r"^KIV_\w+\(-?\d+\)$", row.get("Result description") or ""):
                    fail("the pulled unit's result is not described by name and code: %r"
                         % row.get("Result description"))
            elif result != "Passed":
                fail("%s reads %r, not Passed" % (name, result))
        summary = w.summary_text()
        print("summary: %r" % summary, flush=True)
        if "5 passed" not in summary or "1 failed" not in summary or pulled not in summary:
            fail("the summary %r does not read 5 passed, 1 failed: %s" % (summary, pulled))

        sim("plug", "--name", PLUGGED)
        plugged = time.monotonic()
        wait_for("the row of %s" % PLUGGED, lambda: row_of(w.rows(), PLUGGED) is not None, 3)
        print("%s's row appeared after %.2f s" % (PLUGGED, time.monotonic() - plugged), flush=True)
        print("PASS", flush=True)
        return 0
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        err = os.path.join(work, "kivpro.err")
        if os.path.exists(err) and os.path.getsize(err) > 0:
            with open(err) as f:
                sys.stdout.write("kivpro's stderr:\n" + f.read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
