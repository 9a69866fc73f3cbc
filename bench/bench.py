"""Benchmark of the vpc extension against the same class written in Python.

    python3.10 bench/bench.py [--module-dir DIR] [--rounds N] [--loops N]
                              [--children N] [--profile-import] [--instructions]

Everything runs on the fast framework stand-in in bench/framework, whose
Document.__init__ only keeps the keywords, so that the framework's own cost
does not hide the constructor's. Three classes are compared:

- vpc:   ScwVpc from the built extension (--module-dir, VPC_MODULE_DIR, or
         build/module next to this folder);
- plain: the same class written in Python (bench/plain/vpc_plain.py);
- floor: a subclass of Document without a constructor of its own.

Constructions are timed in one process, in interleaved rounds (the order of
the classes rotates from round to round), with the garbage collector
disabled while a round runs. The constructor's own cost is (vpc - floor) /
(plain - floor); lower is better, the goal is at most 0.5.

The import of the module body is timed in fresh processes with the framework
already imported: the child reads time.perf_counter_ns() right before and
after the import statement. The plain module is imported from its cached
bytecode (compiled to __pycache__ first; one check child confirms that no
source was compiled). --profile-import splits the import into the import
system's steps (find_spec, the extension's dlopen and PyInit, the plain
module's read + unmarshal and its exec). --instructions repeats both
comparisons as instruction counts under valgrind's callgrind, which a busy
machine does not disturb.
"""

import argparse
import compileall
import gc
import importlib.util
import itertools
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMEWORK_DIR = os.path.join(HERE, "framework")
PLAIN_DIR = os.path.join(HERE, "plain")
DEFAULT_MODULE_DIR = os.path.join(os.path.dirname(HERE), "build", "module")

TWO = {"project_id": "p-1024", "name": "front"}
TWELVE = {
    "project_id": "p-1024",
    "name": "front",
    "type": "VPC",
    "tf_state": "applied",
    "ip_id": "ip-77",
    "wan_ip": "51.15.0.10",
    "bastion_port": 61000,
    "lan_name": "front-lan",
    "lan_subnet": "192.168.0.0/24",
    "lan_address": "192.168.0.1",
    "lan_low": "192.168.0.10",
    "lan_high": "192.168.0.200",
}


def make_timer(keywords):
    """A loop that makes `n` constructions with `keywords` written out as
    literal keyword arguments (as a caller writes them), returning ns."""
    names = list(keywords)
    params = ", ".join(f"{k}=_v{i}" for i, k in enumerate(names))
    defaults = ", ".join(f"_v{i}" for i in range(len(names)))
    source = (
        f"def timer(cls, n, {defaults}, _repeat=_repeat, _clock=_clock):\n"
        f"    it = _repeat(None, n)\n"
        f"    t0 = _clock()\n"
        f"    for _ in it:\n"
        f"        cls({params})\n"
        f"    return _clock() - t0\n"
    )
    space = {"_repeat": itertools.repeat, "_clock": time.perf_counter_ns}
    exec(compile(source, f"<timer {len(names)} keywords>", "exec"), space)
    timer = space["timer"]
    values = list(keywords.values())
    return lambda cls, n: timer(cls, n, *values)


def fmt_ns(value):
    return f"{value:,.1f}"


def table(headers, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    def line(cells):
        return "| " + " | ".join(str(c).rjust(w) if i else str(c).ljust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"
    out = [line(headers), "|" + "|".join(("-" * (w + 1) + ":") if i else ("-" * (w + 2))
                                          for i, w in enumerate(widths)) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Constructions, in this process.

def load_classes(module_dir):
    sys.path[:0] = [module_dir, PLAIN_DIR, FRAMEWORK_DIR]
    import qor_engine
    import vpc
    import vpc_plain

    if os.path.dirname(os.path.abspath(vpc.__file__)) != os.path.abspath(module_dir):
        sys.exit(f"bench: vpc came from {vpc.__file__}, not from {module_dir}")
    if os.path.dirname(os.path.abspath(qor_engine.__file__)) != FRAMEWORK_DIR:
        sys.exit(f"bench: qor_engine came from {qor_engine.__file__}, not the bench stand-in")

    class Floor(qor_engine.Document):
        pass

    # Both constructors must do the same work before they are compared.
    for kw in ({}, {"name": "n"}, TWO, TWELVE):
        a, b = vpc.ScwVpc(**kw).values, vpc_plain.ScwVpc(**kw).values
        if a != b or list(a) != list(b):
            sys.exit(f"bench: vpc and vpc_plain disagree for {kw}: {a} != {b}")
    return {"vpc": vpc.ScwVpc, "plain": vpc_plain.ScwVpc, "floor": Floor}


def bench_constructions(classes, rounds, loops):
    calls = {"2 keywords": make_timer(TWO), "12 keywords": make_timer(TWELVE)}
    names = list(classes)
    samples = {(c, n): [] for c in calls for n in names}
    gc.collect()
    for r in range(rounds + 1):  # round 0 warms up and is dropped
        order = names[r % len(names):] + names[:r % len(names)]
        gc.disable()
        try:
            for call, timer in calls.items():
                for name in order:
                    ns = timer(classes[name], loops)
                    if r:
                        samples[call, name].append(ns / loops)
        finally:
            gc.enable()
        gc.collect()
    return calls, samples


def report_constructions(classes, rounds, loops):
    calls, samples = bench_constructions(classes, rounds, loops)
    rows, ratios = [], {}
    for call in calls:
        med = {n: statistics.median(samples[call, n]) for n in classes}
        per_round = [(v - f) / (p - f) for v, p, f in
                     zip(samples[call, "vpc"], samples[call, "plain"], samples[call, "floor"])]
        ratio = (med["vpc"] - med["floor"]) / (med["plain"] - med["floor"])
        ratios[call] = ratio
        rows.append([call, fmt_ns(med["vpc"]), fmt_ns(med["plain"]), fmt_ns(med["floor"]),
                     fmt_ns(med["vpc"] - med["floor"]), fmt_ns(med["plain"] - med["floor"]),
                     f"{ratio:.3f}", f"{statistics.median(per_round):.3f}",
                     f"{min(per_round):.3f} .. {max(per_round):.3f}"])
    print(f"Constructions: {rounds} interleaved rounds x {loops:,} constructions per sample, "
          "median ns per construction; gc disabled during the rounds.")
    print()
    print(table(["call", "vpc", "plain", "floor", "vpc - floor", "plain - floor",
                 "ratio", "per-round median", "per-round range"], rows))
    print()
    print("ratio = (vpc - floor) / (plain - floor), from the medians; per-round: the same ratio within each")
    print("round. This process's string hashes are random (PYTHONHASHSEED), which moves the 12-keyword")
    print("figure by about +-0.01 from run to run; see --instructions for counts per seed.")
    return ratios


# ---------------------------------------------------------------------------
# Imports, in fresh processes.

CHILD_IMPORT = """\
import sys, time
sys.path[:0] = [{dir!r}, {fw!r}]
import qor_fields, qor_engine
t0 = time.perf_counter_ns()
import {name}
t1 = time.perf_counter_ns()
assert {name}.ScwVpc.__doc__
sys.stdout.write(str(t1 - t0))
"""

# Confirms that the plain module's import runs from the cached bytecode.
CHILD_PYC_CHECK = """\
import sys, importlib.machinery as m
sys.path[:0] = [{dir!r}, {fw!r}]
import qor_fields, qor_engine
compiled = []
original = m.SourceFileLoader.source_to_code
def source_to_code(self, *args, **kwargs):
    compiled.append(self.name)
    return original(self, *args, **kwargs)
m.SourceFileLoader.source_to_code = source_to_code
import vpc_plain
sys.stdout.write(repr((compiled, vpc_plain.__spec__.cached)))
"""


def run_child(code):
    out = subprocess.run([sys.executable, "-I", "-c", code], cwd=HERE, check=True,
                         capture_output=True, text=True)
    return out.stdout


def prepare_bytecode():
    for d in (FRAMEWORK_DIR, PLAIN_DIR):
        if not compileall.compile_dir(d, quiet=1):
            sys.exit(f"bench: could not compile {d}")
    pyc = importlib.util.cache_from_source(os.path.join(PLAIN_DIR, "vpc_plain.py"))
    compiled, cached = eval(run_child(CHILD_PYC_CHECK.format(dir=PLAIN_DIR, fw=FRAMEWORK_DIR)))
    if compiled or os.path.abspath(cached) != pyc:
        sys.exit(f"bench: the plain module was not imported from {pyc} (compiled {compiled}, cached {cached})")
    return pyc


def report_imports(module_dir, children):
    pyc = prepare_bytecode()
    stamp = os.stat(pyc).st_mtime_ns
    scripts = {
        "vpc": CHILD_IMPORT.format(dir=module_dir, fw=FRAMEWORK_DIR, name="vpc"),
        "plain": CHILD_IMPORT.format(dir=PLAIN_DIR, fw=FRAMEWORK_DIR, name="vpc_plain"),
    }
    times = {k: [] for k in scripts}
    for i in range(children + 1):  # the first pair warms the disk cache and is dropped
        for k in (("vpc", "plain") if i % 2 else ("plain", "vpc")):
            ns = int(run_child(scripts[k]))
            if i:
                times[k].append(ns)
    if os.stat(pyc).st_mtime_ns != stamp:
        sys.exit(f"bench: {pyc} was rewritten during the import runs")
    med = {k: statistics.median(v) for k, v in times.items()}
    ratio = med["vpc"] / med["plain"]
    print(f"Import of the module body: {children} fresh processes each, alternating; framework "
          "imported first; perf_counter_ns around the import statement; median us.")
    print()
    print(table(["module", "median us", "min us", "max us"],
                [[("vpc (extension)" if k == "vpc" else "plain (from __pycache__)"),
                  f"{med[k] / 1e3:,.1f}", f"{min(v) / 1e3:,.1f}", f"{max(v) / 1e3:,.1f}"]
                 for k, v in times.items()]))
    print()
    print(f"import ratio vpc / plain = {ratio:.3f}")
    return ratio


# ---------------------------------------------------------------------------
# Where the import's time goes.

# The import system's own steps, taken one by one from _frozen_importlib
# (importlib itself must not be imported first: the module body imports it).
CHILD_PROFILE_VPC = """\
import sys, time, _frozen_importlib as bootstrap
split = {split}
if split:
    import ctypes
clock = time.perf_counter_ns
sys.path[:0] = [{dir!r}, {fw!r}]
t = clock(); import qor_fields, qor_engine; framework = clock() - t
t = clock(); spec = bootstrap._find_spec("vpc", None); find = clock() - t
runtime = dlopen = importlib = 0
if split:
    mapped = open("/proc/self/maps").read()
    t = clock()
    for lib in {needed!r}:
        if lib not in mapped:
            ctypes.CDLL(lib, mode=sys.getdlopenflags())
    runtime = clock() - t
    t = clock(); ctypes.CDLL(spec.origin, mode=sys.getdlopenflags()); dlopen = clock() - t
    t = clock(); import importlib._bootstrap; importlib = clock() - t
t = clock(); module = spec.loader.create_module(spec); create = clock() - t
t = clock(); spec.loader.exec_module(module); execute = clock() - t
assert module.ScwVpc.__doc__
sys.stdout.write(repr(dict(framework=framework, find=find, runtime=runtime, dlopen=dlopen,
                           importlib=importlib, create=create, execute=execute)))
"""

CHILD_PROFILE_PLAIN = """\
import sys, time, marshal, _frozen_importlib as bootstrap
clock = time.perf_counter_ns
sys.path[:0] = [{dir!r}, {fw!r}]
t = clock(); import qor_fields, qor_engine; framework = clock() - t
t = clock(); spec = bootstrap._find_spec("vpc_plain", None); find = clock() - t
t = clock(); module = bootstrap.module_from_spec(spec); create = clock() - t
t = clock(); data = spec.loader.get_data(spec.cached); read = clock() - t
t = clock(); marshal.loads(memoryview(data)[16:]); unmarshal = clock() - t
t = clock(); code = spec.loader.get_code("vpc_plain"); get_code = clock() - t
sys.modules["vpc_plain"] = module
t = clock(); exec(code, module.__dict__); execute = clock() - t
assert module.ScwVpc.__doc__
sys.stdout.write(repr(dict(framework=framework, find=find, create=create, read=read,
                           unmarshal=unmarshal, get_code=get_code, execute=execute)))
"""


def extension_path(module_dir):
    names = sorted(f for f in os.listdir(module_dir) if f.startswith("vpc.") and f.endswith(".so"))
    return os.path.join(module_dir, names[0])


def needed_libraries(so_path):
    """Paths of the shared libraries that the extension pulls in, as ldd
    resolves them (the child loads those the interpreter has not loaded)."""
    try:
        out = subprocess.run(["ldd", so_path], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    libs = []
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].split() and parts[1].split()[0].startswith("/"):
            libs.append(os.path.realpath(parts[1].split()[0]))
    return libs


def report_import_profile(module_dir, children):
    prepare_bytecode()
    needed = needed_libraries(extension_path(module_dir))
    scripts = {
        "split": CHILD_PROFILE_VPC.format(dir=module_dir, fw=FRAMEWORK_DIR, split=True, needed=needed),
        "whole": CHILD_PROFILE_VPC.format(dir=module_dir, fw=FRAMEWORK_DIR, split=False, needed=needed),
        "plain": CHILD_PROFILE_PLAIN.format(dir=PLAIN_DIR, fw=FRAMEWORK_DIR),
    }
    runs = {k: [] for k in scripts}
    for i in range(children + 1):
        for k in scripts:
            result = eval(run_child(scripts[k]))
            if i:
                runs[k].append(result)

    def med(k, field):
        return statistics.median(r[field] for r in runs[k]) / 1e3

    def us(value):
        return f"{value:,.1f}"

    libs = ", ".join(os.path.basename(lib) for lib in needed
                     if not os.path.basename(lib).startswith(("libc.", "libm.", "libpthread", "libdl")))
    rows = [
        ["framework import (qor_fields, qor_engine; excluded)", us(med("whole", "framework")),
         us(med("plain", "framework"))],
        ["find_spec (path finder)", us(med("whole", "find")), us(med("plain", "find"))],
        [f"vpc: dlopen of the libraries it needs that were not loaded ({libs or 'none'})",
         us(med("split", "runtime")), ""],
        ["vpc: dlopen of the extension itself, after those", us(med("split", "dlopen")), ""],
        ["vpc: import of importlib (and warnings) for the body's importlib._bootstrap",
         us(med("split", "importlib")), ""],
        ["vpc: PyInit_vpc without those (constants, code records, attributes, class)",
         us(med("split", "create")), ""],
        ["vpc: exec_module (nothing left for a single-phase module)", us(med("whole", "execute")), ""],
        ["vpc: create_module in one piece (all dlopens + PyInit_vpc)", us(med("whole", "create")), ""],
        ["plain: module_from_spec", "", us(med("plain", "create"))],
        ["plain: read of the .pyc", "", us(med("plain", "read"))],
        ["plain: unmarshal of the code", "", us(med("plain", "unmarshal"))],
        ["plain: get_code (stat, read, validate, unmarshal)", "", us(med("plain", "get_code"))],
        ["plain: exec of the module code (imports from sys.modules, class statement)", "",
         us(med("plain", "execute"))],
    ]
    vpc_total = med("whole", "find") + med("whole", "create") + med("whole", "execute")
    plain_total = med("plain", "find") + med("plain", "create") + med("plain", "get_code") + med("plain", "execute")
    rows.append(["sum of the import's steps (framework excluded)", us(vpc_total), us(plain_total)])
    print(f"Where the import's time goes: {children} fresh processes per column, median us per step "
          "(the vpc rows above the line 'in one piece' come from a child that makes each step separately).")
    print()
    print(table(["step", "vpc us", "plain us"], rows))


# ---------------------------------------------------------------------------
# Instruction counts under callgrind: deterministic, unlike the clocks on a
# busy machine.

CHILD_COUNT_CONSTRUCTIONS = """\
import sys
sys.path[:0] = [{dir!r}, {plain!r}, {fw!r}]
import vpc, vpc_plain, qor_engine
class Floor(qor_engine.Document):
    pass
cls = {{"vpc": vpc.ScwVpc, "plain": vpc_plain.ScwVpc, "floor": Floor}}[{variant!r}]
keywords = {keywords!r}
timer_source = "def run(n):\\n    for _ in range(n):\\n        cls(%s)\\n" % ", ".join(
    "%s=%r" % item for item in keywords.items())
exec(timer_source)
run(10)
eval("run({n})")  # callgrind collects inside builtin_eval only
"""

CHILD_COUNT_IMPORT = """\
import sys
sys.path[:0] = [{dir!r}, {plain!r}, {fw!r}]
import qor_fields, qor_engine
{pre}
{stmt}
"""


def callgrind(code, out_dir, tag, seed, toggle=None):
    out = os.path.join(out_dir, f"callgrind.{tag}")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if toggle:
        cmd += ["--collect-atstart=no", f"--toggle-collect={toggle}"]
    # Not -I: it would ignore PYTHONHASHSEED, and the string hashes decide
    # how often the dict lookups collide.
    cmd += [sys.executable, "-s", "-c", code]
    env = dict(os.environ, PYTHONHASHSEED=str(seed))
    proc = subprocess.Popen(cmd, cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return proc, out


def callgrind_total(proc, out):
    _, err = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"bench: callgrind run failed:\n{err[-2000:]}")
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
                break
        else:
            sys.exit(f"bench: no totals in {out}")
    os.unlink(out)
    return total


def report_instructions(module_dir, n, seeds=(0, 1, 2)):
    import shutil
    import tempfile

    if shutil.which("valgrind") is None:
        print("Instruction counts: valgrind is not installed; skipped.")
        return None
    prepare_bytecode()
    specs = []
    for seed in seeds:
        for call, keywords in (("2 keywords", TWO), ("12 keywords", TWELVE)):
            for variant in ("vpc", "plain", "floor"):
                for count in (n, 2 * n):
                    code = CHILD_COUNT_CONSTRUCTIONS.format(dir=module_dir, plain=PLAIN_DIR, fw=FRAMEWORK_DIR,
                                                            variant=variant, keywords=keywords, n=count)
                    specs.append(((seed, call, variant, count), code, seed, "builtin_eval"))
    imports = {
        "none": ("", ""), "vpc": ("", "import vpc"), "plain": ("", "import vpc_plain"),
        "none+importlib": ("import importlib._bootstrap", ""),
        "vpc+importlib": ("import importlib._bootstrap", "import vpc"),
    }
    for key, (pre, stmt) in imports.items():
        code = CHILD_COUNT_IMPORT.format(dir=module_dir, plain=PLAIN_DIR, fw=FRAMEWORK_DIR, pre=pre, stmt=stmt)
        specs.append((("import", key), code, seeds[0], None))

    totals = {}
    width = max(1, (os.cpu_count() or 2) - 1)
    with tempfile.TemporaryDirectory() as tmp:
        for start in range(0, len(specs), width):
            batch = [(key, callgrind(code, tmp, str(start + i), seed, toggle))
                     for i, (key, code, seed, toggle) in enumerate(specs[start:start + width])]
            for key, job in batch:
                totals[key] = callgrind_total(*job)

    print(f"Instruction counts (valgrind callgrind): per construction = (Ir of {2 * n:,} constructions - "
          f"Ir of {n:,}) / {n:,}, median over the hash seeds {', '.join(map(str, seeds))}; "
          "ratio range: per seed.")
    print()
    rows, ratios_by_call = [], {}
    for call in ("2 keywords", "12 keywords"):
        per_seed = []
        for seed in seeds:
            per_seed.append({v: (totals[seed, call, v, 2 * n] - totals[seed, call, v, n]) / n
                             for v in ("vpc", "plain", "floor")})
        per = {v: statistics.median(p[v] for p in per_seed) for v in ("vpc", "plain", "floor")}
        ratios = [(p["vpc"] - p["floor"]) / (p["plain"] - p["floor"]) for p in per_seed]
        ratio = (per["vpc"] - per["floor"]) / (per["plain"] - per["floor"])
        ratios_by_call[call] = ratio
        rows.append([call, f"{per['vpc']:,.0f}", f"{per['plain']:,.0f}", f"{per['floor']:,.0f}",
                     f"{per['vpc'] - per['floor']:,.0f}", f"{per['plain'] - per['floor']:,.0f}", f"{ratio:.3f}",
                     f"{min(ratios):.3f} .. {max(ratios):.3f}"])
    print(table(["call", "vpc Ir", "plain Ir", "floor Ir", "vpc - floor", "plain - floor", "ratio",
                 "ratio range"], rows))
    print()
    base = totals["import", "none"]
    vpc_ir = totals["import", "vpc"] - base
    plain_ir = totals["import", "plain"] - base
    vpc_warm = totals["import", "vpc+importlib"] - totals["import", "none+importlib"]
    print(table(["import (Ir of the process minus Ir of the same process without it)", "Ir", "vs plain"], [
        ["vpc", f"{vpc_ir:,}", f"{vpc_ir / plain_ir:.2f}"],
        ["vpc, with importlib._bootstrap already imported", f"{vpc_warm:,}", f"{vpc_warm / plain_ir:.2f}"],
        ["plain (from __pycache__)", f"{plain_ir:,}", "1.00"],
    ]))
    return ratios_by_call, vpc_ir / plain_ir


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module-dir", default=os.environ.get("VPC_MODULE_DIR", DEFAULT_MODULE_DIR),
                        help="folder holding the built vpc extension (default: $VPC_MODULE_DIR or build/module)")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds of constructions")
    parser.add_argument("--loops", type=int, default=20000, help="constructions per sample")
    parser.add_argument("--children", type=int, default=41, help="fresh processes per module for the import")
    parser.add_argument("--profile-import", action="store_true", help="also split the import into its steps")
    parser.add_argument("--no-import", action="store_true", help="time the constructions only")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions under valgrind (callgrind), a deterministic check")
    args = parser.parse_args()
    module_dir = os.path.abspath(args.module_dir)
    if not os.path.isdir(module_dir) or not any(f.startswith("vpc.") and f.endswith(".so") for f in os.listdir(module_dir)):
        sys.exit(f"bench: no vpc extension in {module_dir}")

    print(f"python {sys.version.split()[0]} ({sys.executable}); module dir {module_dir}")
    print()
    classes = load_classes(module_dir)
    ratios = report_constructions(classes, args.rounds, args.loops)
    import_ratio = None
    if not args.no_import:
        print()
        import_ratio = report_imports(module_dir, args.children)
    if args.profile_import:
        print()
        report_import_profile(module_dir, args.children)
    counted = None
    if args.instructions:
        print()
        counted = report_instructions(module_dir, 1000)

    print()
    rows = [[f"constructor, {call}", f"{r:.3f}", "<= 0.5", "yes" if r <= 0.5 else "NO"]
            for call, r in ratios.items()]
    if import_ratio is not None:
        rows.append(["import, vpc / plain", f"{import_ratio:.3f}", "", ""])
    if counted is not None:
        rows += [[f"constructor, {call} (instructions)", f"{r:.3f}", "<= 0.5", "yes" if r <= 0.5 else "NO"]
                 for call, r in counted[0].items()]
        rows.append(["import, vpc / plain (instructions)", f"{counted[1]:.3f}", "", ""])
    print(table(["figure", "value", "goal", "met"], rows))


if __name__ == "__main__":
    main()
