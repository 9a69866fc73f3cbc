"""Runs one scenario in a fresh CPython 3.10 process.

A scenario is a script plus the files it needs (fake framework modules,
packages) written to a temporary folder.  The script reports what it
observed with ``report(value)``; ``run`` hands back the decoded values.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = os.environ.get("VPC_PYTHON", sys.executable)
MODULE_DIR = os.environ.get("VPC_MODULE_DIR", os.path.join(ROOT, "build", "module"))
STANDIN = os.path.join(ROOT, "framework")
# Test-only extensions (callables that break the call protocol).
TESTMOD_DIR = os.environ.get("VPC_TESTMOD_DIR", os.path.join(ROOT, "build", "testmod"))
SANITIZED = os.environ.get("VPC_SANITIZED") == "1"
# The same class written in plain Python, laid out on the lines the module
# reports (class 5, fields 9 to 21, __init__ 23, super call 26); written as a
# scenario's "vpc.py" it is the interpreter's own answer. The benchmark
# compares with the same file.
with open(os.path.join(ROOT, "bench", "plain", "vpc_plain.py")) as _f:
    PLAIN_VPC = _f.read()
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "UndefinedBehaviorSanitizer")

_PRELUDE = '''
import json as _json, sys as _sys
_REPORT_FD = int(_sys.argv[1])
def report(value):
    _line = _json.dumps(value, default=repr) + "\\n"
    import os as _os
    _os.write(_REPORT_FD, _line.encode())
def tb_entries(exc):
    """(code name, file name, line) of each traceback entry, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        out.append([tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno])
        tb = tb.tb_next
    return out
def vpc_entries(exc):
    """(code name, line) of the module's own traceback entries, outermost first."""
    names = ("<module vpc>", "ScwVpc", "__init__")
    return [[n, l] for n, f, l in tb_entries(exc) if f == VPC_FILE and n in names]
import os as _os
VPC_FILE = _os.path.join(_sys.argv[2], "vpc.py")
'''


def standin_source(module, override=""):
    """The stand-in framework module's source, followed by `override`: code
    that replaces one of its pieces for a scenario."""
    with open(os.path.join(STANDIN, module + ".py")) as f:
        return f.read() + "\n" + textwrap.dedent(override)


def module_file():
    """The single built extension file."""
    for name in os.listdir(MODULE_DIR):
        if name.startswith("vpc.") and name.endswith(".so"):
            return os.path.join(MODULE_DIR, name)
    raise RuntimeError(f"no built vpc module in {MODULE_DIR}")


class Result:
    def __init__(self, reports, proc, folder):
        self.reports = reports
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.folder = folder

    @property
    def value(self):
        """The one value the scenario reported."""
        if len(self.reports) != 1:
            raise AssertionError(f"expected one report, got {self.reports!r}\nstderr:\n{self.stderr}")
        return self.reports[0]


def run(script, files=None, *, standin=True, module_at=None, env=None, timeout=120,
        args=(), check=True, python_args=(), with_module=True):
    """Runs `script` in a fresh interpreter and returns a Result.

    files: {relative path: source} written into the scenario folder, which is
        first on sys.path.
    standin: put the stand-in framework on sys.path (after the folder).
    module_at: relative folder (e.g. "pkg") to copy the built extension into;
        by default the build folder itself is on sys.path.
    check: fail unless the process exits 0 without sanitizer reports.
    """
    folder = tempfile.mkdtemp(prefix="vpc-scenario-")
    try:
        for rel, text in (files or {}).items():
            path = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))
        paths = [folder]
        module_dir = folder
        if not with_module:
            pass
        elif module_at is not None:
            target = os.path.join(folder, module_at)
            os.makedirs(target, exist_ok=True)
            shutil.copy(module_file(), target)
            module_dir = target
        else:
            paths.append(MODULE_DIR)
            module_dir = MODULE_DIR
        if standin:
            paths.append(STANDIN)
        paths.append(TESTMOD_DIR)
        main = os.path.join(folder, "scenario_main.py")
        with open(main, "w") as f:
            f.write(_PRELUDE)
            f.write("_sys.path[0:1] = %r\n" % (paths,))
            f.write(textwrap.dedent(script))
        read_fd, write_fd = os.pipe()
        full_env = dict(os.environ)
        full_env.pop("PYTHONPATH", None)
        full_env.update(env or {})
        try:
            proc = subprocess.run(
                [PYTHON, *python_args, main, str(write_fd), module_dir, *args],
                pass_fds=(write_fd,), capture_output=True, text=True, timeout=timeout,
                env=full_env, cwd=folder)
        finally:
            os.close(write_fd)
        with os.fdopen(read_fd) as f:
            reports = [json.loads(line) for line in f.read().splitlines() if line]
        result = Result(reports, proc, folder)
        if check:
            check_clean(result)
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_clean(result):
    for mark in SANITIZER_MARKS:
        if mark in result.stderr:
            raise AssertionError(f"sanitizer report:\n{result.stderr}")
    if result.returncode != 0:
        raise AssertionError(f"scenario exited with {result.returncode}\nstdout:\n{result.stdout}\n"
                             f"stderr:\n{result.stderr}")


def oracle(script, files=None, **kw):
    """Runs `script` in a fresh interpreter without the built module on the path:
    plain-Python versions of the same class are the interpreter's own answer."""
    return run(script, files, with_module=False, **kw)


class ScenarioTest(unittest.TestCase):
    maxDiff = None

    def scenario(self, script, files=None, **kw):
        return run(script, files, **kw).value
