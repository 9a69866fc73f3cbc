"""Threads: concurrent constructions, the same shared object imported under
two names at once, and an import that meets another thread's import in
progress."""

import concurrent.futures
import os
import unittest

import scenario

# The stand-in's base class, recording what each construction hands it, per thread.
RECORDING_ENGINE = scenario.standin_source("qor_engine", '''
    import sys, threading

    received = {}

    def _recording_init(self, **values):
        caller = sys._getframe(1)
        # The constructor frame of this construction, on this thread's stack.
        where = (caller.f_code.co_name, caller.f_lineno, caller.f_back.f_code.co_name)
        received.setdefault(threading.get_ident(), []).append((dict(values), where))
        if values.get("refuse"):
            raise ValueError(values["refuse"])
        self.values = dict(values)
    Document.__init__ = _recording_init
''')


class ConcurrentConstructions(scenario.ScenarioTest):
    def test_eight_threads(self):
        value = self.scenario('''
            import sys, threading, qor_engine, vpc
            sys.setswitchinterval(1e-6)
            THREADS, ROUNDS = 8, 3000
            barrier = threading.Barrier(THREADS)
            problems = []

            def worker(t):
                barrier.wait()
                me = threading.get_ident()
                expected = []
                kept = []  # failures whose frames later constructions must leave alone
                for i in range(ROUNDS):
                    name = f"n{t}-{i}"
                    kind = i % 4
                    try:
                        if kind == 0:
                            doc = vpc.ScwVpc(project_id=f"p{t}-{i}", name=name)
                            want = {"project_id": f"p{t}-{i}", "name": name, "lan_name": name}
                        elif kind == 1:
                            given = {"name": name, "lan_name": f"l{t}-{i}"}
                            doc = vpc.ScwVpc(**given)
                            want = {"name": name, "lan_name": f"l{t}-{i}"}
                            if given != {"name": name, "lan_name": f"l{t}-{i}"}:
                                problems.append(("caller's mapping changed", given))
                        elif kind == 2:
                            doc = vpc.ScwVpc(wan_ip=f"w{t}-{i}")
                            want = {"wan_ip": f"w{t}-{i}", "lan_name": ""}
                        else:
                            want = {"name": name, "refuse": f"r{t}-{i}", "lan_name": name}
                            vpc.ScwVpc(name=name, refuse=f"r{t}-{i}")
                            problems.append(("refusing base did not raise", t, i))
                    except ValueError as e:
                        if kind != 3 or str(e) != f"r{t}-{i}":
                            problems.append(("unexpected", t, i, repr(e)))
                        entries = [(tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_frame.f_locals.get("kwargs"))
                                   for tb in iter_tb(e.__traceback__) if tb.tb_frame.f_code.co_filename == VPC_FILE]
                        if entries != [("__init__", 26, want)]:
                            problems.append(("entries", t, i, entries))
                        if i % 40 == 3:
                            kept.append((e, want))
                    else:
                        if doc.values != want:
                            problems.append(("values", t, i, doc.values, want))
                    expected.append((want, ("__init__", 23, "worker")))
                    if sys._getframe().f_code.co_name != "worker":
                        problems.append(("frame stack", t, i, sys._getframe().f_code.co_name))
                for e, want in kept:
                    later = [(tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_frame.f_locals.get("kwargs"))
                             for tb in iter_tb(e.__traceback__) if tb.tb_frame.f_code.co_filename == VPC_FILE]
                    if later != [("__init__", 26, want)]:
                        problems.append(("kept frame taken over", t, later, want))
                got = qor_engine.received.get(me, [])
                if got != expected:
                    bad = [(g, w) for g, w in zip(got, expected) if g != w][:3]
                    problems.append(("received", t, len(got), len(expected), bad))

            def iter_tb(tb):
                while tb is not None:
                    yield tb
                    tb = tb.tb_next

            threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            report({"problems": problems[:20], "threads": len(qor_engine.received)})
        ''', {"qor_engine.py": RECORDING_ENGINE}, timeout=600)
        self.assertEqual(value, {"problems": [], "threads": 8})


# Imports the one shared object as vpc and as pkg.vpc on two threads.
# %(mode)s: "barrier" starts both together; "in body" starts the second once
# the first run is inside the class body (a field constructor that dawdles),
# so that the second run certainly has to wait for the first; "late host"
# holds the first import between the entry point and the host's bookkeeping
# (as a thread switch there can) until the second import has finished.
TWO_NAMES = '''
import sys, threading, time, types, importlib.util, importlib._bootstrap as bootstrap
sys.setswitchinterval(1e-6)
import qor_fields, qor_engine

PATH, MODE = %(path)r, %(mode)r
barrier = threading.Barrier(2)
first_in_body, first_created, second_done = threading.Event(), threading.Event(), threading.Event()
results, registered = {}, {}

original_init = qor_fields.StringField.__init__
def dawdling(self, **kw):
    if MODE == "in body" and not first_in_body.is_set():
        first_in_body.set()
        time.sleep(0.1)
    original_init(self, **kw)
qor_fields.StringField.__init__ = dawdling

def load(name, first):
    if MODE == "barrier":
        barrier.wait()
    elif MODE == "in body" and not first:
        first_in_body.wait()
    elif MODE == "late host" and not first:
        first_created.wait()
    try:
        spec = importlib.util.spec_from_file_location(name, PATH)
        if MODE == "late host" and first:
            module = spec.loader.create_module(spec)
            first_created.set()
            second_done.wait()
            bootstrap._init_module_attrs(spec, module)
        else:
            module = importlib.util.module_from_spec(spec)
        # The entry point registers the module under its full name.
        registered[name] = sys.modules.get(name) is module
        sys.modules[name] = module
        spec.loader.exec_module(module)
        results[name] = module
    except BaseException as e:
        results[name] = repr(e)
    finally:
        if not first:
            second_done.set()

threads = [threading.Thread(target=load, args=(name, name == "vpc")) for name in ("vpc", "pkg.vpc")]
for th in threads:
    th.start()
for th in threads:
    th.join()

out = {}
for name in ("vpc", "pkg.vpc"):
    m = results[name]
    if isinstance(m, str):
        out[name] = m
        continue
    cls = m.__dict__.get("ScwVpc")
    doc = cls(name="x") if cls is not None else None
    out[name] = {
        "registered": registered[name],
        "name": m.__name__,
        "class module": getattr(cls, "__module__", None),
        "init module": getattr(getattr(cls, "__init__", None), "__module__", None),
        "fields": len(getattr(cls, "fields", ())),
        "values": getattr(doc, "values", None),
        "instance of": type(doc).__module__ if doc is not None else None,
        "file": m.__file__,
        "spec origin": m.__spec__.origin == PATH,
    }
out["distinct"] = results["vpc"] is not results["pkg.vpc"] and (
    getattr(results["vpc"], "ScwVpc", 1) is not getattr(results["pkg.vpc"], "ScwVpc", 2))
# Attribute assignment on modules is ordinary again.
other = types.ModuleType("other")
other.__spec__ = 42
out["ordinary"] = other.__spec__ == 42
report(out)
'''


class ConcurrentImports(scenario.ScenarioTest):
    """The host serialises imports per name only: the same shared object
    imported as vpc and pkg.vpc at once is two runs of the entry point, on
    two threads."""

    def two_names(self, mode, runs, file_name=True):
        want = {"distinct": True, "ordinary": True}
        for name in ("vpc", "pkg.vpc"):
            want[name] = {"registered": True, "name": name, "class module": name, "init module": name,
                          "fields": 12, "values": {"name": "x", "lan_name": "x"}, "instance of": name,
                          "file": os.path.join(scenario.MODULE_DIR, "vpc.py"), "spec origin": True}
        script = TWO_NAMES % {"path": scenario.module_file(), "mode": mode}
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            values = list(pool.map(lambda _: scenario.run(script).value, range(runs)))
        for attempt, value in enumerate(values):
            if not file_name:
                for name in ("vpc", "pkg.vpc"):
                    if isinstance(value.get(name), dict):
                        value[name]["file"] = want[name]["file"]
            with self.subTest(attempt=attempt):
                self.assertEqual(value, want)

    def test_started_together(self):
        # Whether the host's bookkeeping of one import is done before the
        # other run starts is down to thread switches: __file__ is checked
        # by the deterministic case below.
        self.two_names("barrier", 10, file_name=False)

    def test_second_run_waits_for_the_first(self):
        self.two_names("in body", 3, file_name=False)

    def test_file_name_when_host_bookkeeping_is_late(self):
        self.two_names("late host", 2)

    def test_import_meets_import_in_progress(self):
        # The framework import is slowed down; a second thread imports vpc
        # once the first thread's import is inside it, and must wait for the
        # complete module.
        slow = '''
            import os, sys, time
            sys.modules["signals"].inside.set()
            time.sleep(0.3)
            sys.path.remove(os.path.dirname(os.path.abspath(__file__)))
            del sys.modules[__name__]
            import {real} as _real
            sys.modules[__name__] = _real
        '''
        script = '''
            import sys, threading, time, types
            sys.setswitchinterval(1e-6)
            signals = types.ModuleType("signals")
            signals.inside = threading.Event()
            sys.modules["signals"] = signals
            got = {}

            def first():
                import vpc
                got["first done"] = time.monotonic()
                got["first"] = vpc

            def second():
                signals.inside.wait()
                got["second began"] = time.monotonic()
                import vpc
                got["second"] = vpc
                got["complete"] = "ScwVpc" in vpc.__dict__
                got["values"] = vpc.ScwVpc(name="n").values if got["complete"] else None

            threads = [threading.Thread(target=first), threading.Thread(target=second)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            report({"same": got.get("first") is got.get("second"), "complete": got.get("complete"),
                    "values": got.get("values"), "overlapped": got["second began"] < got["first done"]})
        '''
        want = {"same": True, "complete": True, "values": {"name": "n", "lan_name": "n"}, "overlapped": True}
        cases = [(stage, {f"{stage}.py": slow.format(real=stage)}) for stage in ("qor_fields", "qor_engine")]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            runs = [(stage, pool.submit(scenario.run, script, files)) for stage, files in cases for _ in range(3)]
            for stage, future in runs:
                with self.subTest(slowed=stage):
                    self.assertEqual(future.result().value, want)


if __name__ == "__main__":
    unittest.main()
