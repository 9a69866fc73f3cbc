"""Allocation-failure sweep.

Each operation (importing vpc on a working and on a broken framework,
constructions, constructions that fail, reading a failed frame's locals)
runs in a fresh interpreter with CPython's own allocation-failure hook
(_testcapi.set_nomemory): once with exactly allocation k failing, once with
every allocation from k on failing, for every k from the first allocation to
the last one the operation makes.  Every outcome must be a success that left
a working module behind, or an exception; never a crash, a hang or an abort
whose stack passes through the module, a SystemError about a result and an
error indicator out of step, or a half-built object.  After a failure the
same child checks that the module is gone from sys.modules (or, when the
host's own bookkeeping failed after the entry point returned, complete),
that module attribute assignment is ordinary, and that a plain import then
works.

A crash or hang whose C stack does not pass through the module is the
interpreter's own (3.10 cannot always recover from a failed allocation);
those are printed at the end and excused.

The hook counts the requests that reach the allocator.  An object the
interpreter hands out from one of its free lists is not one: the child empties
the free lists before the operation, but the import system keeps freeing and
remaking dicts and tuples, so a step of the module body that gets such an
object at that moment is not a failure point here.

The sanitizer build runs the same full sweep: it takes about a minute there.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import scenario

SANITIZED = scenario.SANITIZED
JOBS = os.cpu_count() or 4
# Indices past the first clean success that must stay clean before the scan
# counts the operation as finished (a swallowed failure near the end of an
# operation can make one index look clean).
CLEAN_RUN = 8
# Seconds after which a child counts as hung (a normal one takes well under one).
HANG = 60

# The operation is the only code run between set_nomemory and
# remove_mem_hooks; everything it needs (the framework, importlib, warnings,
# the ops' own frames) exists before, so the injected failures land in the
# import system and the module rather than in the harness.
CHILD = r'''
import sys, os, json
MODULE_DIR, STANDIN, OP, START, STOP = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = {"base_raises": "raising", "read_locals": "raising", "import_field_raises": "refusing"}.get(OP)
sys.path[0:0] = ([os.path.join(HERE, FAKE)] if FAKE else []) + [MODULE_DIR, STANDIN]
import _testcapi, gc, types, importlib._bootstrap, warnings
import qor_fields, qor_engine

VPC_FILE = os.path.join(MODULE_DIR, "vpc.py")
FIELDS = [
    ("project_id", "StringField", "Project ID", False), ("name", "StringField", "VPC Name", False),
    ("type", "StringField", "VPC Type", False), ("tf_state", "StringField", "Terraform Job Status", False),
    ("ip_id", "StringField", "Public IP ID", False), ("wan_ip", "StringField", "Public IP", False),
    ("bastion_port", "IntField", "Bastien Port", False), ("lan_name", "StringField", "Lan Name", True),
    ("lan_subnet", "StringField", "Lan Subnet", False), ("lan_address", "StringField", "Lan gateway address", False),
    ("lan_low", "StringField", "Lan IP DHCP Low", False), ("lan_high", "StringField", "Lan IP DHCP High", False),
]
POSITIONAL = "ScwVpc.__init__() takes 1 positional argument but 2 were given"


def keeper_installed():
    """Whether module objects still have a replaced attribute-assignment slot."""
    import ctypes
    offset = 160  # tp_setattro in PyTypeObject (x86-64, 3.10)
    slot = lambda t: ctypes.c_void_p.from_address(id(t) + offset).value
    return slot(types.ModuleType) != slot(object)


def check_module(m, problems, fresh):
    """Everything a complete vpc module has, and a few constructions."""
    cls = m.__dict__.get("ScwVpc")
    if cls is None:
        problems.append("module without ScwVpc: %r" % sorted(m.__dict__))
        return
    got = [(k, type(v).__name__, v.description, v.unique) for k, v in cls.fields.items()]
    if got != FIELDS:
        problems.append("fields %r" % (got,))
    if cls.__module__ != m.__name__ or cls.__qualname__ != "ScwVpc":
        problems.append("names %r %r" % (cls.__module__, cls.__qualname__))
    if cls._key_fields != ["project_id", "name"] or cls.__doc__ != "Simplest Vpc which contains a public IP and a LAN":
        problems.append("key fields / doc %r %r" % (cls._key_fields, cls.__doc__))
    want_ann = {k: int if f == "IntField" else str for k, f, _, _ in FIELDS}
    if cls.__dict__.get("__annotations__") != want_ann:
        problems.append("annotations %r" % (cls.__dict__.get("__annotations__"),))
    if cls.__init__.__code__.co_filename != VPC_FILE or m.__dict__.get("Document") is not qor_engine.Document:
        problems.append("constructor file / Document")
    if fresh:
        if m.__file__ != VPC_FILE:
            problems.append("__file__ %r" % (m.__file__,))
        if not (m.__spec__ and str(m.__spec__.origin).endswith(".so")):
            problems.append("__spec__ %r" % (m.__spec__,))
    check_construction(cls, problems)


def check_construction(cls, problems):
    if FAKE != "raising":
        doc = cls(project_id="p", name="n")
        if type(doc) is not cls or doc.values != {"project_id": "p", "name": "n", "lan_name": "n"}:
            problems.append("construction gave %r" % (getattr(doc, "values", doc),))
        try:
            cls("positional")
            problems.append("positional argument accepted")
        except TypeError as e:
            if str(e) != POSITIONAL:
                problems.append("positional: %r" % (e,))
    else:
        try:
            cls(name="n")
            problems.append("raising base constructor did not raise")
        except ValueError as e:
            entries = [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in iter_tb(e.__traceback__)
                       if tb.tb_frame.f_code.co_filename == VPC_FILE]
            if entries != [("__init__", 26)]:
                problems.append("base failure entries %r" % (entries,))
            else:
                f = [tb for tb in iter_tb(e.__traceback__) if tb.tb_frame.f_code.co_filename == VPC_FILE][0].tb_frame
                loc = f.f_locals
                if sorted(loc) != ["__class__", "kwargs", "self"] or loc["kwargs"] != {"name": "n", "lan_name": "n"}:
                    problems.append("base failure locals %r" % (loc,))


def iter_tb(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


# Each op takes `real`: called once with real=False beforehand so that its
# frame already exists when the failures are injected.
def op_import(real):
    if real:
        import vpc
        return vpc

op_import_field_raises = op_import_no_document = op_import

def op_construct(real):
    if real:
        return vpc.ScwVpc(project_id="p", name="n")

WIDE = {name: "v-" + name for name, _, _, _ in FIELDS}

def op_construct_wide(real):
    # Every field, from a mapping: a keyword dict past the smallest size.
    if real:
        return vpc.ScwVpc(**WIDE)

def op_positional(real):
    if real:
        return vpc.ScwVpc("positional")

def op_self_keyword(real):
    if real:
        return vpc.ScwVpc(self=1, name="n")

def op_base_raises(real):
    if real:
        return vpc.ScwVpc(name="n")

def op_subclass(real):
    if real:
        return Chained(project_id="p", name="n")

def op_read_locals(real):
    # A failed construction, and the locals it left on its frame read back.
    if real:
        try:
            vpc.ScwVpc(name="n")
        except ValueError as e:
            tb = e.__traceback__
            while tb is not None and tb.tb_frame.f_code.co_filename != VPC_FILE:
                tb = tb.tb_next
            return tb.tb_frame.f_locals if tb is not None else None

OPS = {"import": op_import, "import_field_raises": op_import_field_raises,
       "import_no_document": op_import_no_document, "construct": op_construct,
       "positional": op_positional, "self_keyword": op_self_keyword, "base_raises": op_base_raises,
       "subclass": op_subclass, "read_locals": op_read_locals, "construct_wide": op_construct_wide}
IMPORTS = ("import", "import_field_raises", "import_no_document")
FAILING = ("positional", "self_keyword", "base_raises", "import_field_raises", "import_no_document")


def break_framework():
    if OP == "import_field_raises":
        qor_fields.REFUSE = True
    elif OP == "import_no_document":
        global DOCUMENT
        DOCUMENT = qor_engine.Document
        del qor_engine.Document


def mend_framework():
    if OP == "import_field_raises":
        qor_fields.REFUSE = False
    elif OP == "import_no_document":
        qor_engine.Document = DOCUMENT


def main():
    global vpc
    op = OPS[OP]
    if OP not in IMPORTS:
        import vpc
        global Chained
        class Chained(vpc.ScwVpc):
            def __init__(self, **kw):
                super().__init__(**kw)
        # Warm-up: caches, free lists and the method cache settle first.
        for _ in range(3):
            try:
                op(True)
            except Exception:
                pass
    op(False)
    break_framework()
    problems = []
    # Empty the interpreter's free lists (small tuples, lists, dicts, dict
    # keys), so that what the operation allocates comes from the allocator,
    # where the failures are injected; no collection may refill them.
    gc.collect()
    gc.disable()
    drained = [tuple(range(n)) for n in range(1, 8) for _ in range(2100)]
    drained += [[i] for i in range(200)] + [{i: i} for i in range(200)]
    here = sys._getframe()
    result = error = None
    _testcapi.set_nomemory(START, STOP)
    try:
        result = op(True)
    except BaseException as e:
        error = e
    _testcapi.remove_mem_hooks()
    gc.enable()

    if sys._getframe() is not here:
        problems.append("frame stack left changed: %r" % (sys._getframe(),))
    if error is not None:
        outcome = [type(error).__name__, str(error)]
        # What the error was raised from: a MemoryError there makes it the
        # interpreter's answer to the failed allocation.
        chain, seen = [], error
        while seen is not None and len(chain) < 20:
            seen = seen.__cause__ or seen.__context__
            if seen is not None:
                chain.append(type(seen).__name__)
        if isinstance(error, SystemError):
            problems.append("SystemError: %s" % error)
    else:
        outcome = ["ok", None]
        chain = []
    failed = error is not None
    # The exception's frames keep the import system's module locks alive: a
    # lock that a failed allocation inside importlib left held would hang
    # the import below, so they go first.
    error = seen = None
    gc.collect()
    left_behind = False
    try:
        if OP in IMPORTS:
            if not failed and OP != "import":
                problems.append("import succeeded on a broken framework")
            elif not failed:
                if result is not sys.modules.get("vpc"):
                    problems.append("import returned %r, sys.modules holds %r" % (result, sys.modules.get("vpc")))
                check_module(result, problems, fresh=True)
                if keeper_installed():
                    problems.append("file keeper still installed after a successful import")
            else:
                left_behind = "vpc" in sys.modules
                if left_behind and OP != "import":
                    problems.append("failed import left vpc in sys.modules")
                elif left_behind:
                    # The host's bookkeeping failed after the entry point returned.
                    check_module(sys.modules["vpc"], problems, fresh=False)
                elif keeper_installed():
                    problems.append("file keeper installed after a failed import")
                m = types.ModuleType("m")
                m.__spec__ = 42
                if m.__spec__ != 42:
                    problems.append("__spec__ assignment on another module dropped")
                mend_framework()
                import vpc
                check_module(vpc, problems, fresh=not left_behind)
        else:
            if not failed and OP in FAILING:
                problems.append("failing construction returned %r" % (result,))
            elif not failed and OP == "read_locals":
                # Short of memory the entry or the attached locals may be left out, never half made.
                if result in (None, {}):
                    pass
                elif sorted(result) != ["__class__", "kwargs", "self"] or result["kwargs"] != {"name": "n", "lan_name": "n"} \
                        or result["__class__"] is not vpc.ScwVpc or type(result["self"]) is not vpc.ScwVpc:
                    problems.append("locals read back as %r" % (result,))
            elif not failed:
                want_type = Chained if OP == "subclass" else vpc.ScwVpc
                want = WIDE if OP == "construct_wide" else {"project_id": "p", "name": "n", "lan_name": "n"}
                if type(result) is not want_type or result.values != want:
                    problems.append("construction returned %r" % (result,))
            check_module(vpc, problems, fresh=True)
        gc.collect()
    except Exception as e:
        import traceback
        problems.append("check raised: " + "".join(traceback.format_exception(type(e), e, e.__traceback__)))
    print(json.dumps({"outcome": outcome, "chain": chain, "problems": problems, "left_behind": left_behind}),
          flush=True)

main()
'''

RAISING_ENGINE = scenario.standin_source("qor_engine", '''
    def _refuse(self, **values):
        raise ValueError("refused")
    Document.__init__ = _refuse
''')

# The stand-in's fields, refusing IntField while REFUSE is set.
REFUSING_FIELDS = scenario.standin_source("qor_fields", '''
    REFUSE = False
    _field_init = IntField.__init__
    def _refusing_init(self, **kw):
        if REFUSE:
            raise ValueError("refused field")
        _field_init(self, **kw)
    IntField.__init__ = _refusing_init
''')

# Stack frames that belong to the module: its symbols, its sources, its file.
MODULE_FRAME = re.compile(r"PyInit_vpc|\bvpc::|vpc\.cpython-310|/src/(entry|frames|attributes|imports|"
                          r"class_statement|class_body|function|constructor|calls|constants|interp|state)\.cpp")
# The interpreter's answers to a result and an error indicator out of step.
BAD_SYSTEM_ERROR = ("result with exception set", "returned a result with an error set",
                    "returned NULL without setting an error", "result without error")


class Sweep:
    def __init__(self, folder):
        self.folder = folder
        self.child = os.path.join(folder, "child.py")
        with open(self.child, "w") as f:
            f.write(CHILD)
        os.makedirs(os.path.join(folder, "raising"))
        with open(os.path.join(folder, "raising", "qor_engine.py"), "w") as f:
            f.write(textwrap.dedent(RAISING_ENGINE))
        os.makedirs(os.path.join(folder, "refusing"))
        with open(os.path.join(folder, "refusing", "qor_fields.py"), "w") as f:
            f.write(textwrap.dedent(REFUSING_FIELDS))
        self.env = dict(os.environ)
        self.env.pop("PYTHONPATH", None)
        self.env["PYTHONHASHSEED"] = "0"  # the same allocations in every child
        if SANITIZED:
            # Stacks for aborts too, so that every crash can be attributed.
            self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":handle_abort=1"
        self.pool = concurrent.futures.ThreadPoolExecutor(JOBS)

    def argv(self, op, start, stop):
        return [scenario.PYTHON, "-S", self.child, scenario.MODULE_DIR, scenario.STANDIN, op, str(start), str(stop)]

    def run_one(self, op, start, stop):
        proc = subprocess.Popen(self.argv(op, start, stop), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env, cwd=self.folder)
        hang = None
        try:
            out, err = proc.communicate(timeout=HANG)
        except subprocess.TimeoutExpired:
            hang = self.stack_of_running(proc.pid)
            proc.kill()
            out, err = proc.communicate()
        report = None
        for line in reversed(out.splitlines()):
            if line.startswith("{"):
                report = json.loads(line)
                break
        return {"op": op, "start": start, "stop": stop, "rc": proc.returncode, "report": report,
                "stderr": err, "hang": hang}

    @staticmethod
    def stack_of_running(pid):
        """The C and Python stacks of a child that hangs ("" without gdb)."""
        if shutil.which("gdb") is None:
            return ""
        helper = os.path.join(os.path.dirname(os.path.realpath(scenario.PYTHON)), "python3.10-gdb.py")
        py_bt = ["-ex", f"source {helper}", "-ex", "py-bt"] if os.path.exists(helper) else []
        proc = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "bt", *py_bt],
                              capture_output=True, text=True, timeout=120)
        return proc.stdout + proc.stderr

    def run_many(self, jobs):
        return list(self.pool.map(lambda j: self.run_one(*j), jobs))

    def succeeded(self, op, r):
        """The operation ran as it does without injected failures."""
        if r["rc"] != 0 or r["report"] is None:
            return False
        outcome = r["report"]["outcome"]
        want = CHILD_EXPECTED.get(op)
        return outcome == ["ok", None] if want is None else outcome == list(want)

    def scan(self, op):
        """Results with every allocation from k on failing, k = 0, 1, ... until
        CLEAN_RUN indices in a row run clean; the number of allocations is
        the first of that run."""
        results = []
        batch = max(JOBS * 4, 32)
        k = 0
        while True:
            results += self.run_many([(op, i, 0) for i in range(k, k + batch)])
            k += batch
            clean = 0
            for i, r in enumerate(results):
                clean = clean + 1 if self.succeeded(op, r) else 0
                if clean == CLEAN_RUN:
                    count = i - CLEAN_RUN + 1
                    return count, results[:count + CLEAN_RUN]
            if k > 20000:
                raise AssertionError(f"{op}: no clean run found below {k} allocations")

    def backtrace(self, r):
        """The C stack of a crashing child: the sanitizer's report, else
        gdb's; None when neither can tell."""
        if "ERROR: AddressSanitizer" in r["stderr"] or "runtime error:" in r["stderr"]:
            return r["stderr"]
        if shutil.which("gdb") is None:
            return None
        env = dict(self.env)
        preload = env.pop("LD_PRELOAD", None)  # for the child, not for gdb itself
        setup = ["-ex", f"set environment LD_PRELOAD {preload}"] if preload else []
        proc = subprocess.run(["gdb", "-batch", "-nx", *setup, "-ex", "run", "-ex", "bt", "--args",
                               *self.argv(r["op"], r["start"], r["stop"])],
                              capture_output=True, text=True, env=env, timeout=300, cwd=self.folder)
        out = proc.stdout + proc.stderr
        # A run that did not crash again has no stack to go by.
        return out if "received signal" in out else None


# The exception a failing operation raises when no allocation fails.
CHILD_EXPECTED = {"positional": ("TypeError", "ScwVpc.__init__() takes 1 positional argument but 2 were given"),
                  "self_keyword": ("TypeError", "ScwVpc.__init__() got multiple values for argument 'self'"),
                  "base_raises": ("ValueError", "refused"),
                  "import_field_raises": ("ValueError", "refused field"),
                  "import_no_document": ("ImportError", "cannot import name 'Document' from 'qor_engine' (%s)"
                                         % os.path.join(scenario.STANDIN, "qor_engine.py"))}


def top_frames(stack, n=8):
    frames = [line.strip() for line in stack.splitlines() if re.match(r"\s*#\d+ ", line)]
    return frames[:n]


class NoMemorySweep(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vpc-nomemory-")
        cls.sweep = Sweep(cls.folder)
        cls.excused = []

    @classmethod
    def tearDownClass(cls):
        cls.sweep.pool.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)
        if cls.excused:
            print("\nexcused interpreter crashes and hangs (no module frame on the stack):", file=sys.stderr)
            for line in cls.excused:
                print("  " + line, file=sys.stderr)

    def judge(self, op, results):
        """Faults among the results, one line each (crashes with their stacks)."""
        faults = []
        crashes = []
        for r in results:
            where = f"{op} set_nomemory({r['start']}, {r['stop']})"
            rep = r["report"]
            if r["hang"] is not None:
                stack = r["hang"]
                if MODULE_FRAME.search(stack):
                    faults.append(f"{where}: hangs inside the module:\n  " + "\n  ".join(top_frames(stack, 25)))
                elif not stack:
                    faults.append(f"{where}: hangs, and gdb is missing to tell where")
                else:
                    self.excused.append(f"{where}: hangs | " + " | ".join(top_frames(stack, 8)))
                continue
            if r["rc"] != 0 or rep is None:
                crashes.append(r)
                continue
            if rep["problems"]:
                faults.append(f"{where}: {rep['outcome']} {rep['problems']}")
                continue
            kind, message = rep["outcome"]
            want = CHILD_EXPECTED.get(op)
            if kind == "ok":
                if want is not None:
                    faults.append(f"{where}: failing operation succeeded")
            elif kind == "SystemError" or any(s in str(message) for s in BAD_SYSTEM_ERROR):
                faults.append(f"{where}: {kind}: {message}")
            elif [kind, message] == list(want or ()) or self.allocation_error(op, kind, message, rep["chain"]):
                pass
            else:
                faults.append(f"{where}: unexpected {kind}: {message} (raised from {rep['chain']})")
        # Each crash is attributed by its C stack.
        stacks = list(self.sweep.pool.map(self.sweep.backtrace, crashes))
        for r, stack in zip(crashes, stacks):
            where = f"{op} set_nomemory({r['start']}, {r['stop']}) exit {r['rc']}"
            if stack is None:
                faults.append(f"{where}: crashed, and no C stack to attribute it (gdb missing, or the crash "
                              f"did not happen again under gdb):\n{r['stderr'][-2000:]}")
            elif MODULE_FRAME.search(stack):
                faults.append(f"{where}: crash through the module:\n  " + "\n  ".join(top_frames(stack, 25))
                              + "\n" + r["stderr"][-1500:])
            else:
                fatal = re.search(r"Fatal Python error: .*", r["stderr"])
                self.excused.append(f"{where}: {fatal.group(0) if fatal else ''} | "
                                    + " | ".join(top_frames(stack, 6)))
        return faults

    @staticmethod
    def allocation_error(op, kind, message, chain):
        """Errors the interpreter raises itself when an allocation fails."""
        want = CHILD_EXPECTED.get(op)
        return (kind == "MemoryError" or "MemoryError" in chain
                # _thread's answer to a lock it cannot allocate (the import locks)
                or kind == "RuntimeError" and message == "can't allocate lock"
                or kind == "RecursionError" and "normalizing an exception" in message
                # the constructor function's answer to a bound method it cannot allocate
                or kind == "RuntimeError" and message == "cannot create method __init__"
                # PyErr_Format keeps the exception type when its message cannot be made
                or want is not None and kind == want[0] and message == ""
                # the missing-name error names "unknown location" when the file name cannot be had
                or op == "import_no_document" and kind == "ImportError"
                and message.startswith("cannot import name 'Document' from "))

    def sweep_op(self, op):
        count, stop0 = self.sweep.scan(op)
        single = self.sweep.run_many([(op, k, k + 1) for k in range(count + CLEAN_RUN)])
        print(f"\n{op}: {count} allocations", file=sys.stderr)
        faults = self.judge(op, stop0) + self.judge(op, single)
        self.assertFalse(faults, f"{len(faults)} faults:\n" + "\n".join(faults[:40]))

    def test_import(self):
        self.sweep_op("import")

    def test_import_field_constructor_raises(self):
        self.sweep_op("import_field_raises")

    def test_import_missing_document(self):
        self.sweep_op("import_no_document")

    def test_construct(self):
        self.sweep_op("construct")

    def test_construct_every_field(self):
        self.sweep_op("construct_wide")

    def test_positional_argument(self):
        self.sweep_op("positional")

    def test_self_keyword(self):
        self.sweep_op("self_keyword")

    def test_base_constructor_raises(self):
        self.sweep_op("base_raises")

    def test_subclass(self):
        self.sweep_op("subclass")

    def test_failed_frame_locals(self):
        self.sweep_op("read_locals")


if __name__ == "__main__":
    unittest.main()
