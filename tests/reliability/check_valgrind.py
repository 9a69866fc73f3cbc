"""Memcheck over a representative set of scenarios: every error whose stack
(where it happened, or where the memory involved was allocated or freed)
passes through the module fails the check, and so does a block that is
definitely lost and was allocated from the module.

The interpreter allocates with malloc here (PYTHONMALLOC=malloc) so that
memcheck sees every object.  The interpreter's own leaks at exit are not
counted: only definitely-lost blocks allocated through the module are.
"""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ET

import scenario

VALGRIND = shutil.which("valgrind")

SCENARIOS = {
    # Each failing-import kind, each repaired afterwards, then the import
    # that succeeds; every traceback is formatted and its frames read.
    "imports": '''
        import sys, traceback, warnings
        import qor_fields, qor_engine

        def read_back(e):
            traceback.format_exception(type(e), e, e.__traceback__)
            tb = e.__traceback__
            while tb is not None:
                f = tb.tb_frame
                f.f_locals, f.f_globals.get("__name__"), f.f_lineno, f.f_back, f.f_code.co_varnames
                tb = tb.tb_next

        def attempt(kind):
            try:
                import vpc
            except Exception as e:
                read_back(e)
                return [kind, type(e).__name__, vpc_entries(e)]
            return [kind, "imported"]

        out = []
        sys.modules["qor_fields"] = None
        out.append(attempt("fields missing"))
        sys.modules["qor_fields"] = qor_fields

        document = qor_engine.Document
        del qor_engine.Document
        out.append(attempt("no Document"))
        qor_engine.Document = document

        original_init = qor_fields.IntField.__init__
        def refusing(self, **kw):
            raise ValueError("bastion refused")
        qor_fields.IntField.__init__ = refusing
        out.append(attempt("field raises"))
        qor_fields.IntField.__init__ = original_init

        class Picky(dict):
            def __setitem__(self, key, value):
                if key == "_key_fields":
                    raise KeyError(key)
                super().__setitem__(key, value)
        qor_engine.DocumentMeta.__prepare__ = classmethod(lambda mcls, name, bases, **kw: Picky())
        out.append(attempt("namespace refuses"))
        del qor_engine.DocumentMeta.__prepare__

        original_new = qor_engine.DocumentMeta.__new__
        def exploding(mcls, name, bases, namespace):
            raise RuntimeError("metaclass refused")
        qor_engine.DocumentMeta.__new__ = exploding
        out.append(attempt("metaclass raises"))
        qor_engine.DocumentMeta.__new__ = original_new

        out.append(attempt("plain"))
        import vpc
        vpc.extra = 1
        out.append([vpc.__file__ == VPC_FILE, vpc.ScwVpc(name="n").values])
        report(out)
    ''',
    # Constructions of every shape, failing constructions, subclasses,
    # frames inspected from inside the base constructor, warnings.
    "constructions": '''
        import gc, sys, traceback, warnings
        import qor_engine, vpc
        ScwVpc = vpc.ScwVpc
        seen = []

        def iter_tb(tb):
            while tb is not None:
                yield tb
                tb = tb.tb_next
        base_init = qor_engine.Document.__init__

        def watching(self, **values):
            f = sys._getframe(1)
            seen.append((f.f_code.co_name, f.f_lineno, dict(f.f_locals), f.f_back.f_code.co_name))
            warnings.warn("from the base", UserWarning, stacklevel=2)
            if values.get("refuse"):
                raise ValueError("refused")
            base_init(self, **values)
        qor_engine.Document.__init__ = watching

        class Plain(ScwVpc):
            pass

        class Chained(ScwVpc):
            def __init__(self, **kw):
                super().__init__(**kw)

        out = []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for kw in ({"project_id": "p", "name": "n"}, {"name": "n", "lan_name": "l"}, {}, {"wan_ip": "w"}):
                out.append(ScwVpc(**kw).values)
            out.append(Plain(name="p").values)
            out.append(Chained(name="c", bastion_port=22).values)
            probe = ScwVpc(name="probe")
            ScwVpc.__init__(probe, name="again")
            type(ScwVpc.__init__).__call__(ScwVpc.__init__, probe, name="slot")
            for call in (lambda: ScwVpc("positional"), lambda: ScwVpc(self=1), lambda: ScwVpc.__init__(),
                         lambda: ScwVpc.__init__(1, name="x"), lambda: ScwVpc(name="n", refuse=True),
                         lambda: Chained(name="n", refuse=True), lambda: ScwVpc(**{"name": "n", 1: 2})):
                try:
                    call()
                    out.append("no error")
                except Exception as e:
                    traceback.format_exception(type(e), e, e.__traceback__)
                    out.append([type(e).__name__, vpc_entries(e),
                                [sorted(tb.tb_frame.f_locals) for tb in iter_tb(e.__traceback__)]])
        out.append([str(w.message) for w in caught][:2])
        out.append(len(seen))
        del probe, seen, caught
        gc.collect()
        report(out)
    ''',
    # A package import, and constructions racing on a few threads.
    "package and threads": '''
        import sys, threading
        import pkg.vpc as m
        errors = []
        def worker(t):
            for i in range(50):
                try:
                    doc = m.ScwVpc(name=f"{t}-{i}")
                    assert doc.values == {"name": f"{t}-{i}", "lan_name": f"{t}-{i}"}
                    m.ScwVpc(f"{t}")
                except TypeError:
                    pass
                except Exception as e:
                    errors.append(repr(e))
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        report([m.__name__, m.ScwVpc.__module__, errors])
    ''',
}

EXPECTED = {
    "imports": [
        ["fields missing", "ModuleNotFoundError", [["<module vpc>", 1]]],
        ["no Document", "ImportError", [["<module vpc>", 2]]],
        ["field raises", "ValueError", [["<module vpc>", 5], ["ScwVpc", 16]]],
        ["namespace refuses", "KeyError", [["<module vpc>", 5], ["ScwVpc", 7]]],
        ["metaclass raises", "RuntimeError", [["<module vpc>", 5]]],
        ["plain", "imported"],
        [True, {"name": "n", "lan_name": "n"}],
    ],
    "package and threads": ["pkg.vpc", "pkg.vpc", []],
}


def module_errors(xml_text, so_name):
    """Memcheck's errors that touch the module: (kind, what, frames)."""
    found = []
    root = ET.fromstring(xml_text)
    for error in root.iter("error"):
        frames = []
        for frame in error.iter("frame"):
            obj = frame.findtext("obj") or ""
            fn = frame.findtext("fn") or "?"
            where = f"{frame.findtext('dir') or ''}/{frame.findtext('file') or ''}:{frame.findtext('line') or ''}"
            frames.append((obj, fn, where))
        if any(so_name in obj or "/src/" in where and "vpc::" in fn or "PyInit_vpc" in fn
               for obj, fn, where in frames):
            what = error.findtext("what") or error.findtext("xwhat/text") or ""
            found.append((error.findtext("kind"), what,
                          [f"{fn} ({os.path.basename(obj)} {where})" for obj, fn, where in frames[:20]]))
    return found


@unittest.skipIf(scenario.SANITIZED, "AddressSanitizer and valgrind cannot run together")
class Memcheck(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if VALGRIND is None:
            print("\nvalgrind is not installed: the memcheck checks are skipped", flush=True)
            raise unittest.SkipTest("valgrind is not installed")
        cls.folder = tempfile.mkdtemp(prefix="vpc-memcheck-")
        with concurrent.futures.ThreadPoolExecutor(len(SCENARIOS)) as pool:
            cls.results = dict(zip(SCENARIOS, pool.map(cls.run_one, SCENARIOS)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def run_one(cls, name):
        folder = os.path.join(cls.folder, name.replace(" ", "_"))
        os.makedirs(folder)
        paths = [folder]
        module_dir = scenario.MODULE_DIR
        if name == "package and threads":
            module_dir = os.path.join(folder, "pkg")
            os.makedirs(module_dir)
            shutil.copy(scenario.module_file(), module_dir)
            open(os.path.join(module_dir, "__init__.py"), "w").close()
        else:
            paths.append(module_dir)
        paths.append(scenario.STANDIN)
        main = os.path.join(folder, "main.py")
        with open(main, "w") as f:
            f.write(scenario._PRELUDE)
            f.write("_sys.path[0:1] = %r\n" % (paths,))
            f.write(textwrap.dedent(SCENARIOS[name]))
        xml_file = os.path.join(folder, "memcheck.xml")
        read_fd, write_fd = os.pipe()
        env = dict(os.environ, PYTHONMALLOC="malloc")
        env.pop("PYTHONPATH", None)
        try:
            proc = subprocess.run(
                [VALGRIND, "--tool=memcheck", "--error-exitcode=0", "--xml=yes", f"--xml-file={xml_file}",
                 "--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                 "--num-callers=40", scenario.PYTHON, main, str(write_fd), module_dir],
                pass_fds=(write_fd,), capture_output=True, text=True, env=env, cwd=folder, timeout=900)
        finally:
            os.close(write_fd)
        with os.fdopen(read_fd) as f:
            reports = [__import__("json").loads(line) for line in f.read().splitlines() if line]
        with open(xml_file) as f:
            xml_text = f.read()
        return {"rc": proc.returncode, "stderr": proc.stderr, "reports": reports, "xml": xml_text}

    def check(self, name):
        result = self.results[name]
        self.assertEqual(result["rc"], 0, result["stderr"][-3000:])
        self.assertEqual(len(result["reports"]), 1, result["stderr"][-3000:])
        if name in EXPECTED:
            self.assertEqual(result["reports"][0], EXPECTED[name])
        errors = module_errors(result["xml"], os.path.basename(scenario.module_file()))
        self.assertEqual(errors, [], "\n".join(f"{kind}: {what}\n    " + "\n    ".join(frames)
                                               for kind, what, frames in errors))
        return result["reports"][0]

    def test_imports(self):
        self.check("imports")

    def test_constructions(self):
        out = self.check("constructions")
        self.assertEqual(out[:6], [{"project_id": "p", "name": "n", "lan_name": "n"},
                                   {"name": "n", "lan_name": "l"}, {"lan_name": ""},
                                   {"wan_ip": "w", "lan_name": ""}, {"name": "p", "lan_name": "p"},
                                   {"name": "c", "bastion_port": 22, "lan_name": "c"}])
        kinds = [entry[0] for entry in out[6:13]]
        self.assertEqual(kinds, ["TypeError"] * 4 + ["ValueError"] * 2 + ["TypeError"])
        self.assertEqual(out[10][1], [["__init__", 26]])

    def test_package_and_threads(self):
        self.check("package and threads")


if __name__ == "__main__":
    unittest.main()
