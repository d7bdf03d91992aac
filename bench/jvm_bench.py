#!/usr/bin/env python3
"""JVM benchmarks of Veskline's two modes against the floor agent and against no agent.

Configurations (--config picks some; all four by default):
  none         plain java, no agent
  floor        the floor agent: the default mode's capabilities and method-event
               switching, handlers that do nothing (the VM's price for method events)
  default      Veskline in its default mode: -agentpath:libveskline.so
  breakpoints  Veskline in its breakpoints mode: -agentpath:libveskline.so=breakpoints

Each workload runs in a fresh JVM under every configuration, one after the other, round
after round; the order turns by one each round, so that drift in the machine's load falls
on all alike. Per run: the workload's own time (System.nanoTime inside the program), the
wall time of the whole process, its CPU time (user + system; other load on the machine
disturbs it least) and its peak resident memory (ru_maxrss). The report gives medians, the
spread, and the ratios breakpoints/no-agent, default/floor (the default mode's own share),
default/no-agent and floor/no-agent, each as a ratio of medians and as the median of the
ratios within each round ("paired"). Never a single run.

Workloads (--workload picks some):
  call-loop, startup-compute, threads-*, pingpong, pingpong-rearm: see the table the
                report starts with (class, arguments, what each does)
  time-to-main  a trivial main that prints System.nanoTime() first thing; HotSpot on Linux
                reads the same monotonic clock as the driver's read just before it starts
                the process, so "inside" for this workload is the time from the start of
                the process to main: JVM start-up with the agent (for the breakpoints mode,
                the scan of every class loaded so far at VMInit and of each class prepared
                after, up to main)
  class-heavy   a start that loads about 2,500 classes (XML, an HTTP client, logging,
                management, time zones, zip, a pool, parallel streams), each of which passes
                the breakpoints mode's load hook and class preparation; compare its wall and
                CPU (the whole run) across configurations
  advice-calls, thread-starts, notify-carrier
                the Roads program: one road of the agent taken N times by a carrier with a
                uid (advice: N beforeAdvice + N afterAdvice calls, 2N units; start: N
                thread starts, each joined, N units; notify: N notify calls with 2 monitors
                owned, 2N units, one per owned monitor per notify). Their "inside" divided
                by the units is the cost of one unit (reported as "per road unit").
  handoffs, api-pairs, itl-pairs, scoped-pairs, api-starts, pool-tasks, wrapped-pool-tasks
                the ApiRoads program (compiled against veskline.jar, which the driver puts on
                its class path; --api-jar): the carrier enters its uid with Context.enter,
                10 parked threads hold contexts of their own, then one road N times:
                wait/notify hand-offs between two threads with contexts (2N notifies, each
                waking the other), N pairs of Context.enter + Context.current, the same pairs
                with an InheritableThreadLocal or a ScopedValue (JDK 25 and later; what a
                Java developer would use instead), N thread starts. The pairs are timed after
                an untimed warm-up of N. No agent and the agent's two modes only.
  virtual-starts, virtual-many, virtual-many-ctx
                ApiRoads on JDK 21 and later, no agent and the breakpoints mode: N virtual
                thread starts by the carrier, each joined, the child reading its context;
                N virtual threads that each yield once, 1000 at a time, started by a thread
                that never carried a context, or by the carrier (each then carries its
                context, which its end frees).
  api-pairs-1t, -2t, -4t, itl-pairs-1t, -2t, -4t
                the contention case: 1, 2 and 4 threads at once, each doing 1000000 pairs
                (Context.enter + Context.current, or InheritableThreadLocal set + get) with
                uids of its own, after as many untimed; timed from the moment all are ready to
                the end of the last. The per-unit figure is per pair of all threads together:
                pairs per second in all are 1e9 divided by it. The threads also report the CPU
                time they spent in the timed pairs, which the report gives per pair too: flat
                from 1 to 4 threads means the pairs do not slow one another (no shared lock or
                cache line), whatever other load takes the cores. No agent and the breakpoints
                mode.
  api-pairs-10k, handoffs-10k, api-starts-10k
                the same roads beside 10,000 parked threads with contexts, to set beside the
                10 of the others: no agent and the breakpoints mode (and the default mode for
                the pairs; its fixed table holds far fewer contexts).

--safepoints (or --safepoints-only) then runs each workload once per configuration with
-Xlog:safepoint=info,handshake=info and -Xlog:class+load=info to log files, and reports
per workload and configuration the safepoints and handshakes by operation name
(GetOrSetLocal, GetObjectMonitorUsage, ChangeBreakpoints, EnterInterpOnlyMode, ...) and the number of classes
loaded (all of which the breakpoints mode scans). It then counts safepoints per road: each
of the road workloads runs again with N = 0 (the same program, the carrier's own
first beforeAdvice included), and (count with N - count with 0) / units gives the safepoints
and handshakes per advice call, per Thread.start, per owned monitor per notify, per
hand-off and per pair, with no agent and in the default and the breakpoints modes.

--agent-memory reads, with no agent and in both modes, how much of the agent's state is
resident (the Rss of its zero-initialised mapping in /proc/self/smaps; the method kinds
map, 4,718,600 bytes, is most of it) and the process's VmRSS, at main and after a little
work; medians of --rounds runs.

--smoke runs everything once with tiny sizes (timings, safepoints, roads, memory) and
fails only if a run exits non-zero or prints anything besides the workload's own line: no
time or count is ever checked. Workloads whose tiny sizes are the same program and
arguments run once.

Reproduce the full run (quiet machine; about 30 minutes on 2 cores with 3 rounds):
  cmake --build build --target jvm-bench
or directly:
  python3 bench/jvm_bench.py --rounds 5 --safepoints --agent-memory
      --agent build/libveskline.so --floor build/bench/libveskline_floor.so
      --classes build/bench/classes --api-jar build/java/veskline.jar
(one command line; the build folder of the default preset).
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

JVM_ROOT = "/usr/lib/jvm"
MIN_JDK = 17
CONFIGS = ("none", "floor", "default", "breakpoints")
# Only with --earlier-agent: the default mode of an earlier build, for before/after figures.
EARLIER = "earlier"
CONFIG_TITLES = {"none": "no agent", "floor": "floor", "default": "default", "breakpoints": "breakpoints",
                 EARLIER: "earlier default"}
# Ratios reported, over/under.
RATIOS = (("breakpoints", "none"), ("default", "floor"), ("default", "none"), ("floor", "none"),
          (EARLIER, "floor"), ("default", EARLIER))
RESULT_LINE = re.compile(r"^VESKBENCH (\w+) workload_ns=(\d+)(?: main_ns=(\d+))?(?: threads_cpu_ns=(\d+))?$")
SAFEPOINT_LINE = re.compile(r'Safepoint "([^"]+)"')
MEMORY_LINE = re.compile(r"^VESKBENCH AgentMemory main_state_kb=(\d+) main_rss_kb=(\d+) "
                         r"work_state_kb=(\d+) work_rss_kb=(\d+)$")
HANDSHAKE_LINE = re.compile(r'Handshake "([^"]+)"')


class Road:
    """What one unit of a road workload is, and how many its arguments make: in the timed
    part (units) and in the whole run (logged_units, for the safepoint counts; the API
    pairs warm up untimed first)."""

    def __init__(self, unit, units, logged_units=None):
        self.unit = unit
        self.units = units   # args -> number of units
        self.logged_units = logged_units or units

    def baseline(self, args):
        """The same program taking the road 0 times."""
        return [args[0], "0"] + list(args[2:])


class Workload:
    def __init__(self, name, java_class, full_args, smoke_args, what, road=None, configs=None, min_jdk=None,
                 api=False):
        self.name = name
        self.java_class = java_class
        self.full_args = full_args
        self.smoke_args = smoke_args
        self.what = what
        self.road = road
        self.configs = configs     # the configurations it runs under, None: all
        self.min_jdk = min_jdk     # the oldest JDK it runs on, None: every one
        self.api = api             # needs veskline.jar on the class path

    def runs_on(self, major):
        return self.min_jdk is None or major >= self.min_jdk

    def configs_of(self, configs):
        return tuple(c for c in configs if self.configs is None or c in self.configs)


# The API workloads: no agent and Veskline's two modes (the floor's method events say
# nothing about them); beside 10,000 live contexts the default mode's fixed table is far
# too small and each start there costs handshakes with every live thread, so the scale
# workloads run with no agent and in the breakpoints mode, and the API pair in both modes.
API_CONFIGS = ("none", "default", "breakpoints")
SCALE_CONFIGS = ("none", "breakpoints")
SCALE_PAIR_CONFIGS = ("none", "default", "breakpoints")

# Full sizes make one default-mode run take roughly 0.5-3 s on a 2-core machine.
WORKLOADS = (
    Workload("call-loop", "CallLoop", ["2000000"], ["2000"],
             "calls of a tiny static method after one thread start, method events on"),
    Workload("startup-compute", "StartupCompute", ["6000000"], ["20000"],
             "sieve before any application thread start, few calls"),
    Workload("threads-1000", "ThreadStorm", ["1000", "1", "8"], ["16", "1", "8"],
             "1000 short threads, 8 alive at once, 1 context"),
    Workload("threads-2000", "ThreadStorm", ["2000", "1", "8"], ["16", "1", "8"],
             "2000 short threads, 8 alive at once, 1 context"),
    Workload("threads-4000", "ThreadStorm", ["4000", "1", "8"], ["16", "1", "8"],
             "4000 short threads, 8 alive at once, 1 context"),
    Workload("threads-2000-ctx30", "ThreadStorm", ["2000", "30", "8"], ["16", "30", "8"],
             "2000 short threads, 8 alive at once, 30 contexts in turn"),
    Workload("pingpong", "PingPong", ["20000", "0"], ["200", "0"],
             "wait/notify turns between two threads with contexts"),
    Workload("pingpong-rearm", "PingPong", ["2000", "1"], ["50", "1"],
             "the same, and an empty thread started every turn switches method events back on"),
    Workload("time-to-main", "TimeToMain", [], [],
             "a trivial main; inside: from the start of the process to main"),
    Workload("class-heavy", "ClassHeavy", [], [],
             "a class-heavy start: XML, an HTTP client, logging, management, time zones, zip, a pool "
             "and parallel streams, about 2,500 classes loaded; inside: main"),
    Workload("advice-calls", "Roads", ["advice", "2000"], ["advice", "20"],
             "a thread with a uid calls beforeAdvice and afterAdvice 2000 times each",
             Road("advice call", lambda args: 2 * int(args[1]))),
    Workload("thread-starts", "Roads", ["start", "1000"], ["start", "10"],
             "a thread with a uid starts 1000 threads, one at a time",
             Road("Thread.start", lambda args: int(args[1]))),
    Workload("notify-carrier", "Roads", ["notify", "1000", "2"], ["notify", "10", "2"],
             "a thread with a uid calls notify 1000 times, owning 2 monitors, nobody waiting",
             Road("owned monitor per notify", lambda args: int(args[1]) * int(args[2]))),
    Workload("handoffs", "ApiRoads", ["handoff", "10000", "10"], ["handoff", "10", "10"],
             "two threads with contexts pass a turn with wait/notify 10000 times each; every notify "
             "but the last wakes the other; 10 parked threads with contexts",
             Road("notify hand-off", lambda args: 2 * int(args[1])), configs=API_CONFIGS, api=True),
    Workload("api-pairs", "ApiRoads", ["pairs", "200000", "10"], ["pairs", "200", "10"],
             "200000 pairs of Context.enter(uid) and Context.current() (after 200000 untimed); "
             "10 parked threads with contexts",
             Road("API pair", lambda args: int(args[1]), lambda args: 2 * int(args[1])),
             configs=API_CONFIGS, api=True),
    Workload("itl-pairs", "ApiRoads", ["itl", "200000", "10"], ["itl", "200", "10"],
             "the same with InheritableThreadLocal<Integer> set and get",
             Road("ITL pair", lambda args: int(args[1]), lambda args: 2 * int(args[1])),
             configs=API_CONFIGS, api=True),
    Workload("scoped-pairs", "ApiRoads", ["scoped", "200000", "10"], ["scoped", "200", "10"],
             "the same with a ScopedValue binding (where(...).run) and one get; JDK 25 and later",
             Road("ScopedValue pair", lambda args: int(args[1]), lambda args: 2 * int(args[1])),
             configs=API_CONFIGS, min_jdk=25, api=True),
    Workload("api-starts", "ApiRoads", ["start", "1000", "10"], ["start", "10", "10"],
             "a thread with a context (Context.enter) starts 1000 threads, one at a time, each "
             "reads Context.current(); 10 parked threads with contexts",
             Road("Thread.start", lambda args: int(args[1])), configs=API_CONFIGS, api=True),
    Workload("virtual-starts", "ApiRoads", ["vstart", "10000", "10"], ["vstart", "10", "10"],
             "a thread with a context starts 10000 virtual threads, one at a time, each joined and "
             "reading Context.current(); JDK 21 and later",
             Road("virtual thread start", lambda args: int(args[1])), configs=SCALE_CONFIGS, min_jdk=21,
             api=True),
    Workload("virtual-many", "ApiRoads", ["vmany", "1000000", "10"], ["vmany", "1000", "10"],
             "1000000 virtual threads, each yielding once, 1000 at a time, started by a thread that "
             "never carried a context; JDK 21 and later",
             Road("virtual thread", lambda args: int(args[1])), configs=SCALE_CONFIGS, min_jdk=21, api=True),
    Workload("virtual-many-ctx", "ApiRoads", ["vmany-ctx", "1000000", "10"], ["vmany-ctx", "1000", "10"],
             "the same started by the carrier: each virtual thread carries its context",
             Road("virtual thread", lambda args: int(args[1])), configs=SCALE_CONFIGS, min_jdk=21, api=True),
    Workload("pool-tasks", "ApiRoads", ["tasks", "100000", "10"], ["tasks", "100", "10"],
             "100000 tasks submitted to a one-thread pool, each reading Context.current() (after "
             "100000 untimed)",
             Road("pool task", lambda args: int(args[1])), configs=API_CONFIGS, api=True),
    Workload("wrapped-pool-tasks", "ApiRoads", ["wrapped", "100000", "10"], ["wrapped", "100", "10"],
             "the same through Context.wrap(pool): each task carries its submitter's context",
             Road("wrapped pool task", lambda args: int(args[1])), configs=API_CONFIGS, api=True),
    # The contention case: 1, 2 and 4 threads at once, each with uids of its own; units are
    # the pairs of all threads, so pairs per second in all are 1e9 / the per-unit figure.
    *(Workload("%s-pairs-%dt" % (kind, threads), "ApiRoads", ["%s@%d" % (road, threads), "1000000", "10"],
               ["%s@%d" % (road, threads), "200", "10"],
               "%d thread%s at once, each 1000000 %s pairs with uids of its own (after as many untimed)"
               % (threads, "" if threads == 1 else "s", what),
               Road("%s pair, all threads" % unit,
                    lambda args: int(args[1]) * int(args[0].split("@")[1]),
                    lambda args: 2 * int(args[1]) * int(args[0].split("@")[1])),
               configs=SCALE_CONFIGS, api=True)
      for kind, road, what, unit in (("api", "pairs", "Context.enter + Context.current", "API"),
                                     ("itl", "itl", "InheritableThreadLocal set + get", "ITL"))
      for threads in (1, 2, 4)),
    Workload("api-pairs-10k", "ApiRoads", ["pairs", "200000", "10000"], ["pairs", "200", "40"],
             "api-pairs beside 10000 parked threads with contexts",
             Road("API pair", lambda args: int(args[1]), lambda args: 2 * int(args[1])),
             configs=SCALE_PAIR_CONFIGS, api=True),
    Workload("handoffs-10k", "ApiRoads", ["handoff", "10000", "10000"], ["handoff", "10", "40"],
             "handoffs beside 10000 parked threads with contexts",
             Road("notify hand-off", lambda args: 2 * int(args[1])), configs=SCALE_CONFIGS, api=True),
    Workload("api-starts-10k", "ApiRoads", ["start", "500", "10000"], ["start", "10", "40"],
             "api-starts (500 starts) beside 10000 parked threads with contexts",
             Road("Thread.start", lambda args: int(args[1])), configs=SCALE_CONFIGS, api=True),
)


def jdk_major(home):
    release = os.path.join(home, "release")
    try:
        with open(release, encoding="utf-8") as f:
            for line in f:
                if line.startswith("JAVA_VERSION="):
                    version = line.split("=", 1)[1].strip().strip('"')
                    head = version.split(".")[0]
                    return int(head) if head.isdigit() else None
    except OSError:
        pass
    out = subprocess.run([os.path.join(home, "bin", "java"), "-version"],
                         capture_output=True, text=True).stderr
    found = re.search(r'version "(\d+)', out)
    return int(found.group(1)) if found else None


def find_jdks():
    """Every JDK under /usr/lib/jvm at MIN_JDK or later, once per real path."""
    seen = {}
    if not os.path.isdir(JVM_ROOT):
        return []
    for entry in sorted(os.listdir(JVM_ROOT)):
        home = os.path.join(JVM_ROOT, entry)
        java = os.path.join(home, "bin", "java")
        if not os.path.isfile(java) or not os.access(java, os.X_OK):
            continue
        real = os.path.realpath(home)
        if real in seen:
            continue
        major = jdk_major(real)
        if major is not None and major >= MIN_JDK:
            seen[real] = major
    return sorted(seen.items(), key=lambda item: (item[1], item[0]))


def java_command(jdk_home, config, paths, workload, args, extra_flags=()):
    command = [os.path.join(jdk_home, "bin", "java")]
    if config == "floor":
        command.append("-agentpath:" + paths.floor)
    elif config == "default":
        command.append("-agentpath:" + paths.agent)
    elif config == "breakpoints":
        command.append("-agentpath:" + paths.agent + "=breakpoints")
    elif config == EARLIER:
        command.append("-agentpath:" + paths.earlier)
    command.extend(extra_flags)
    classpath = paths.classes + (os.pathsep + paths.api_jar if workload.api else "")
    command.extend(["-cp", classpath, workload.java_class])
    command.extend(args)
    return command


class RunFailure(Exception):
    pass


class Run:
    """One JVM's times, ns, and peak resident memory, KiB."""

    def __init__(self, inside, wall, cpu, rss, threads_cpu=None):
        self.inside = inside
        self.wall = wall
        self.cpu = cpu
        self.rss = rss
        self.threads_cpu = threads_cpu   # the workload's own threads' CPU time in the timed part, if it reports it


def run_once(command, java_class):
    """Runs one JVM. Anything on the output but the workload's own line (an agent's
    message, say) is a failure. A workload that reports main_ns (the time-to-main one)
    gets as inside time the span from just before the process was started to main."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        begin = time.monotonic_ns()
        child = subprocess.Popen(command, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic_ns() - begin
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
    cpu = int((usage.ru_utime + usage.ru_stime) * 1e9)
    lines = stdout.splitlines()
    matched = RESULT_LINE.match(lines[0]) if len(lines) == 1 else None
    inside = int(matched.group(2)) if matched else 0
    if matched and matched.group(3) is not None:
        inside = int(matched.group(3)) - begin
        if not 0 < inside < wall:
            matched = None   # the two clocks are not the same one: no figure
    if child.returncode != 0 or matched is None or matched.group(1) != java_class or stderr:
        raise RunFailure("%s\n  exit status %d\n  stdout: %r\n  stderr: %r" % (
            " ".join(command), child.returncode, stdout[-2000:], stderr[-2000:]))
    threads_cpu = int(matched.group(4)) if matched.group(4) is not None else None
    return Run(inside, wall, cpu, usage.ru_maxrss, threads_cpu)


def rotated(configs, round_index):
    shift = round_index % len(configs)
    return configs[shift:] + configs[:shift]


def ratio(a, b):
    return a / b if b else float("nan")


def ms(ns):
    return ns / 1e6


class Timings:
    """One workload on one JDK: per configuration, the figures of every round."""

    KINDS = ("inside", "wall", "cpu", "rss", "threads_cpu")

    def __init__(self, jdk_home, major, workload, args, configs):
        self.jdk_home = jdk_home
        self.args = args
        self.major = major
        self.workload = workload
        self.configs = configs
        self.figures = {kind: collections.defaultdict(dict) for kind in self.KINDS}   # kind -> config -> round -> value

    def add(self, config, round_index, run):
        for kind in self.KINDS:
            self.figures[kind][config][round_index] = getattr(run, kind)

    def has(self, config):
        return bool(self.figures["inside"][config])

    def complete(self):
        return all(self.has(c) for c in self.configs)

    def median(self, kind, config):
        return statistics.median(self.figures[kind][config].values())

    def spread(self, kind, config):
        values = self.figures[kind][config].values()
        return min(values), max(values)

    def paired_ratio(self, kind, over, under):
        """Median over the rounds of over/under within the same round: the two
        runs of a pair are neighbours in time, so they saw the same load."""
        a, b = self.figures[kind][over], self.figures[kind][under]
        ratios = [a[r] / b[r] for r in a if r in b and b[r]]
        return statistics.median(ratios) if ratios else float("nan")


def time_workloads(jdks, workloads, paths, rounds, smoke, configs, failures):
    results = []
    for jdk_home, major in jdks:
        for workload in workloads:
            if not workload.runs_on(major):
                continue
            args = workload.smoke_args if smoke else workload.full_args
            timings = Timings(jdk_home, major, workload, args, workload.configs_of(configs))
            if not timings.configs:
                continue
            for round_index in range(rounds):
                for config in rotated(timings.configs, round_index):
                    command = java_command(jdk_home, config, paths, workload, args)
                    try:
                        run = run_once(command, workload.java_class)
                    except RunFailure as failure:
                        failures.append(str(failure))
                        print("FAILED: " + str(failure), file=sys.stderr, flush=True)
                        continue
                    timings.add(config, round_index, run)
            results.append(timings)
            if not smoke and timings.complete():
                print_progress(timings)
    return results


def print_progress(t):
    parts = ["%s %.1f/%.1f/%.1f ms" % (c, ms(t.median("inside", c)), ms(t.median("wall", c)),
                                         ms(t.median("cpu", c))) for c in t.configs]
    print("  [JDK %d] %-18s inside/wall/cpu %s" % (t.major, t.workload.name, ", ".join(parts)),
          file=sys.stderr, flush=True)


def ns_figure(ns):
    return "%.1f" % ns if ns < 100 else "%.0f" % ns


def per_unit(t, config, units):
    low, high = t.spread("inside", config)
    return "%s (%s - %s)" % (ns_figure(t.median("inside", config) / units), ns_figure(low / units),
                             ns_figure(high / units))


def print_timings(results, rounds, configs):
    titles = [CONFIG_TITLES[c] for c in configs]
    print("\n## Medians of %d interleaved rounds, ms\n" % rounds)
    print("inside: the workload alone (System.nanoTime in the program; for time-to-main, from the")
    print("start of the process to main); wall: the whole process; cpu: user + system time of the")
    print("whole process.\n")
    print("| JDK | workload | %s |" % " | ".join("%s inside / wall / cpu" % t for t in titles))
    print("|---|---|%s" % ("---|" * len(configs)))
    for t in results:
        if not t.complete():
            print("| %d | %s | incomplete: a run failed |%s" % (t.major, t.workload.name, " |" * (len(configs) - 1)))
            continue
        print("| %d | %s | %s |" % (t.major, t.workload.name, " | ".join(
            "%.1f / %.0f / %.0f" % (ms(t.median("inside", c)), ms(t.median("wall", c)), ms(t.median("cpu", c)))
            if c in t.configs else "-" for c in configs)))

    road_rows = [t for t in results if t.complete() and t.workload.road]
    if road_rows:
        print("\n## Per road unit: median inside time / units, ns (fastest - slowest round)\n")
        print("| JDK | workload | unit | units | %s |" % " | ".join(titles))
        print("|---|---|---|---|%s" % ("---|" * len(configs)))
        for t in road_rows:
            units = t.workload.road.units(t.args)
            print("| %d | %s | %s | %d | %s |" % (t.major, t.workload.name, t.workload.road.unit, units, " | ".join(
                per_unit(t, c, units) if units and c in t.configs else "-" for c in configs)))

    cpu_rows = [t for t in road_rows if all(v is not None for c in t.configs
                                            for v in t.figures["threads_cpu"][c].values())]
    if cpu_rows:
        print("\n## Threads' own CPU per road unit: median CPU time of the workload's threads in the timed")
        print("part / units, ns (fastest - slowest round); other load on the machine does not inflate it\n")
        print("| JDK | workload | unit | units | %s |" % " | ".join(titles))
        print("|---|---|---|---|%s" % ("---|" * len(configs)))
        for t in cpu_rows:
            units = t.workload.road.units(t.args)
            cells = []
            for c in configs:
                if not units or c not in t.configs:
                    cells.append("-")
                    continue
                low, high = t.spread("threads_cpu", c)
                cells.append("%s (%s - %s)" % (ns_figure(t.median("threads_cpu", c) / units), ns_figure(low / units),
                                               ns_figure(high / units)))
            print("| %d | %s | %s | %d | %s |" % (t.major, t.workload.name, t.workload.road.unit, units,
                                                 " | ".join(cells)))

    print("\n## Ratios\n")
    print("Of the medians above, and (paired) the median of the ratios taken within each round.")
    for over, under in RATIOS:
        if over not in configs or under not in configs:
            continue
        print("\n### %s / %s\n" % (CONFIG_TITLES[over], CONFIG_TITLES[under]))
        print("| JDK | workload | inside | paired | wall | paired | cpu | paired |")
        print("|---|---|---|---|---|---|---|---|")
        for t in results:
            if not t.complete() or over not in t.configs or under not in t.configs:
                continue
            cells = []
            for kind in ("inside", "wall", "cpu"):
                cells.append("%.2f" % ratio(t.median(kind, over), t.median(kind, under)))
                cells.append("%.2f" % t.paired_ratio(kind, over, under))
            print("| %d | %s | %s |" % (t.major, t.workload.name, " | ".join(cells)))

    print("\n## Spread of the inside times: fastest and slowest of the %d rounds, ms\n" % rounds)
    print("| JDK | workload | %s |" % " | ".join(titles))
    print("|---|---|%s" % ("---|" * len(configs)))
    for t in results:
        if not t.complete():
            continue
        print("| %d | %s | %s |" % (t.major, t.workload.name, " | ".join(
            "%.1f - %.1f" % tuple(ms(v) for v in t.spread("inside", c)) if c in t.configs else "-"
            for c in configs)))

    print("\n## Peak resident memory (ru_maxrss), medians, MiB\n")
    print("| JDK | workload | %s |" % " | ".join(titles))
    print("|---|---|%s" % ("---|" * len(configs)))
    for t in results:
        if not t.complete():
            continue
        print("| %d | %s | %s |" % (t.major, t.workload.name, " | ".join(
            "%.1f" % (t.median("rss", c) / 1024) if c in t.configs else "-" for c in configs)))


class Logged:
    """What one run under the logging said: safepoints and handshakes by operation, and
    the number of classes loaded."""

    def __init__(self, safepoints, handshakes, classes):
        self.safepoints = safepoints
        self.handshakes = handshakes
        self.classes = classes


def logged_run(jdk_home, major, config, paths, workload, args, scratch, failures):
    stem = os.path.join(scratch, "%d-%s-%s-%s" % (major, workload.name, config, "_".join(args) or "none"))
    flags = ["-Xlog:safepoint=info,handshake=info:file=%s.safepoints:none" % stem,
             "-Xlog:class+load=info:file=%s.classes:none" % stem]
    command = java_command(jdk_home, config, paths, workload, args, flags)
    try:
        run_once(command, workload.java_class)
    except RunFailure as failure:
        failures.append(str(failure))
        print("FAILED: " + str(failure), file=sys.stderr, flush=True)
        return None
    safepoints = collections.Counter()
    handshakes = collections.Counter()
    with open(stem + ".safepoints", encoding="utf-8", errors="replace") as f:
        for line in f:
            found = SAFEPOINT_LINE.search(line)
            if found:
                safepoints[found.group(1)] += 1
                continue
            found = HANDSHAKE_LINE.search(line)
            if found:
                handshakes[found.group(1)] += 1
    with open(stem + ".classes", encoding="utf-8", errors="replace") as f:
        classes = sum(1 for line in f if line.strip())
    return Logged(safepoints, handshakes, classes)


def count_safepoints(jdks, workloads, paths, smoke, configs, failures):
    results = []   # (major, workload, config, Logged)
    with tempfile.TemporaryDirectory(prefix="vesk-safepoints-") as scratch:
        for jdk_home, major in jdks:
            for workload in workloads:
                if not workload.runs_on(major):
                    continue
                args = workload.smoke_args if smoke else workload.full_args
                for config in workload.configs_of(configs):
                    logged = logged_run(jdk_home, major, config, paths, workload, args, scratch, failures)
                    if logged is not None:
                        results.append((major, workload, config, logged))
    return results


def count_roads(jdks, workloads, paths, smoke, configs, failures):
    """Per road unit: (at N - at 0) / units, with no agent and in the agent's two modes."""
    results = []   # (major, workload, config, units, at N, at 0)
    agent_configs = [c for c in ("none", "default", "breakpoints") if c in configs]
    with tempfile.TemporaryDirectory(prefix="vesk-roads-") as scratch:
        for jdk_home, major in jdks:
            for workload in workloads:
                if workload.road is None or not workload.runs_on(major):
                    continue
                args = workload.smoke_args if smoke else workload.full_args
                for config in workload.configs_of(agent_configs):
                    taken = logged_run(jdk_home, major, config, paths, workload, args, scratch, failures)
                    baseline = logged_run(jdk_home, major, config, paths, workload,
                                          workload.road.baseline(args), scratch, failures)
                    if taken is not None and baseline is not None:
                        results.append((major, workload, config, workload.road.logged_units(args), taken,
                                        baseline))
    return results


def top(counter, count=3):
    return ", ".join("%s %d" % item for item in counter.most_common(count)) or "-"


def print_safepoints(results):
    print("\n## VM safepoints and handshakes, one run each (-Xlog:safepoint, -Xlog:handshake)\n")
    print("classes: lines of -Xlog:class+load, every class the run loaded (the breakpoints mode")
    print("scans each: those loaded by VMInit there, the others at their ClassPrepare).\n")
    print("| JDK | workload | config | safepoints | most frequent | handshakes | most frequent | classes |")
    print("|---|---|---|---|---|---|---|---|")
    for major, workload, config, logged in results:
        print("| %d | %s | %s | %d | %s | %d | %s | %d |" % (
            major, workload.name, CONFIG_TITLES[config], sum(logged.safepoints.values()), top(logged.safepoints),
            sum(logged.handshakes.values()), top(logged.handshakes), logged.classes))


def print_roads(results):
    print("\n## Safepoints and handshakes per road unit: (run taking the road N times - run with 0) / units\n")
    print("units: every unit the run takes (the API pairs' untimed warm-up included).\n")
    print("| JDK | workload | config | road unit | units | safepoints per unit | by operation, per unit "
          "| handshakes per unit | EnterInterpOnlyMode per unit | at 0: safepoints / handshakes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for major, workload, config, units, taken, baseline in results:
        if not units:
            continue
        delta = collections.Counter(taken.safepoints)
        delta.subtract(baseline.safepoints)
        by_op = ", ".join("%s %.3f" % (op, n / units) for op, n in delta.most_common() if n) or "-"
        safepoints = sum(taken.safepoints.values()) - sum(baseline.safepoints.values())
        handshakes = sum(taken.handshakes.values()) - sum(baseline.handshakes.values())
        interp = taken.handshakes["EnterInterpOnlyMode"] - baseline.handshakes["EnterInterpOnlyMode"]
        print("| %d | %s | %s | %s | %d | %.3f | %s | %.3f | %.3f | %d / %d |" % (
            major, workload.name, CONFIG_TITLES[config], workload.road.unit, units, safepoints / units, by_op,
            handshakes / units, interp / units, sum(baseline.safepoints.values()),
            sum(baseline.handshakes.values())))


def measure_agent_memory(jdks, paths, rounds, configs, failures):
    """Per JDK and configuration, the medians over the rounds of what AgentMemory reads."""
    results = []   # (major, config, [main state, main rss, work state, work rss] medians, KiB)
    memory = Workload("agent-memory", "AgentMemory", [], [], "")
    wanted = [c for c in ("none", "default", "breakpoints") if c in configs]
    for jdk_home, major in jdks:
        figures = collections.defaultdict(list)
        for round_index in range(rounds):
            for config in rotated(wanted, round_index):
                command = java_command(jdk_home, config, paths, memory, [])
                done = subprocess.run(command, capture_output=True, text=True)
                matched = MEMORY_LINE.match(done.stdout.strip())
                if done.returncode != 0 or matched is None or done.stderr:
                    failure = "%s\n  exit status %d\n  stdout: %r\n  stderr: %r" % (
                        " ".join(command), done.returncode, done.stdout[-2000:], done.stderr[-2000:])
                    failures.append(failure)
                    print("FAILED: " + failure, file=sys.stderr, flush=True)
                    continue
                figures[config].append([int(v) for v in matched.groups()])
        for config in wanted:
            if figures[config]:
                results.append((major, config, [statistics.median(column) for column in zip(*figures[config])]))
    return results


def print_agent_memory(results, rounds):
    print("\n## The agent's memory: resident part of its state, medians of %d runs, KiB\n" % rounds)
    print("state: Rss of the anonymous mapping right after libveskline.so in /proc/self/smaps, the")
    print("library's zero-initialised state (the method kinds map is most of it); VmRSS: the whole")
    print("process. At main, and after a thread start and some collections, streams and formatting.\n")
    print("| JDK | config | state at main | VmRSS at main | state after work | VmRSS after work |")
    print("|---|---|---|---|---|---|")
    for major, config, (main_state, main_rss, work_state, work_rss) in results:
        print("| %d | %s | %d | %d | %d | %d |" % (major, CONFIG_TITLES[config], main_state, main_rss,
                                                  work_state, work_rss))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True, help="path of libveskline.so (both of its modes)")
    parser.add_argument("--floor", required=True, help="path of libveskline_floor.so")
    parser.add_argument("--classes", required=True, help="directory of the compiled workloads")
    parser.add_argument("--api-jar", required=True, help="path of veskline.jar, on the class path of the API workloads")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per workload (default 5)")
    parser.add_argument("--smoke", action="store_true",
                        help="one round, tiny sizes, timings, safepoint and road counts; checks only that runs work")
    parser.add_argument("--safepoints", action="store_true",
                        help="after the timings, count safepoints, handshakes and classes loaded per workload "
                             "and configuration, and safepoints per road unit in both modes")
    parser.add_argument("--safepoints-only", action="store_true",
                        help="the counts of --safepoints, no timings")
    parser.add_argument("--agent-memory", action="store_true",
                        help="also read the agent's resident state and the process's VmRSS at main and "
                             "after a little work (AgentMemory), with no agent and in both modes, --rounds times")
    parser.add_argument("--jdk", action="append", default=[],
                        help="JDK home to use (repeatable); default: every JDK >= 17 under /usr/lib/jvm")
    parser.add_argument("--workload", action="append", default=[],
                        help="run only this workload (repeatable): " + ", ".join(w.name for w in WORKLOADS))
    parser.add_argument("--earlier-agent",
                        help="path of an earlier build of libveskline.so: adds the configuration "
                             "'earlier' (its default mode) for before/after figures of a change")
    parser.add_argument("--config", action="append", default=[], choices=CONFIGS + (EARLIER,),
                        help="run only this configuration (repeatable; interleaved in this order): "
                             + ", ".join(CONFIGS) + "; default all four")
    return parser.parse_args(argv)


def main(argv):
    options = parse_args(argv)
    paths = argparse.Namespace(agent=os.path.abspath(options.agent), floor=os.path.abspath(options.floor),
                               classes=os.path.abspath(options.classes), api_jar=os.path.abspath(options.api_jar),
                               earlier=os.path.abspath(options.earlier_agent) if options.earlier_agent else None)
    for path in (paths.agent, paths.floor, paths.api_jar) + ((paths.earlier,) if paths.earlier else ()):
        if not os.path.isfile(path):
            print("missing agent library or jar: " + path, file=sys.stderr)
            return 2
    if options.jdk:
        jdks = [(os.path.realpath(home), jdk_major(os.path.realpath(home))) for home in options.jdk]
    else:
        jdks = find_jdks()
    if not jdks:
        print("no JDK %d or later under %s" % (MIN_JDK, JVM_ROOT), file=sys.stderr)
        return 2
    unknown = set(options.workload) - {w.name for w in WORKLOADS}
    if unknown:
        print("unknown workload: " + ", ".join(sorted(unknown)), file=sys.stderr)
        return 2
    workloads = [w for w in WORKLOADS if not options.workload or w.name in options.workload]
    if options.smoke:
        # Tiny sizes make some workloads the same program with the same arguments.
        seen = set()
        workloads = [w for w in workloads
                     if (w.java_class, tuple(w.smoke_args)) not in seen and not seen.add((w.java_class, tuple(w.smoke_args)))]
    configs = tuple(dict.fromkeys(options.config)) if options.config else CONFIGS + ((EARLIER,) if paths.earlier else ())
    if EARLIER in configs and not paths.earlier:
        print("the configuration 'earlier' needs --earlier-agent", file=sys.stderr)
        return 2
    rounds = 1 if options.smoke else max(1, options.rounds)

    print("# Veskline JVM benchmarks")
    print("\nmachine: %d CPUs online, %s; load average at the start %s" % (
        os.cpu_count() or 0, " ".join(os.uname()[2:5:2]), " ".join("%.2f" % v for v in os.getloadavg())))
    for home, major in jdks:
        print("JDK %d: %s" % (major, home))
    print("configurations: %s" % ", ".join(CONFIG_TITLES[c] for c in configs))
    print("mode: %s" % ("smoke (tiny sizes, nothing measured)" if options.smoke else "full"))
    print("\n| workload | class and arguments | configurations | what it does |")
    print("|---|---|---|---|")
    for w in workloads:
        args = w.smoke_args if options.smoke else w.full_args
        print("| %s | %s %s | %s | %s |" % (w.name, w.java_class, " ".join(args),
                                            ", ".join(CONFIG_TITLES[c] for c in w.configs_of(configs)) or "-", w.what))
    sys.stdout.flush()

    failures = []
    if not options.safepoints_only:
        results = time_workloads(jdks, workloads, paths, rounds, options.smoke, configs, failures)
        print_timings(results, rounds, configs)
    if options.safepoints or options.safepoints_only or options.smoke:
        print_safepoints(count_safepoints(jdks, workloads, paths, options.smoke, configs, failures))
        print_roads(count_roads(jdks, workloads, paths, options.smoke, configs, failures))
    if options.agent_memory or options.smoke:
        print_agent_memory(measure_agent_memory(jdks, paths, rounds, configs, failures), rounds)
    print("\nload average at the end: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
    if failures:
        print("\n%d run(s) failed; see above." % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
