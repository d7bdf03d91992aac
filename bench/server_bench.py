#!/usr/bin/env python3
"""The woven Jetty server benchmark: throughput of an embedded Jetty 9 server whose
requests enter contexts through an AspectJ aspect, with no agent and under Veskline's
breakpoints mode, and whether every thread a request reaches carries its id.

The server (bench/server/ServerBench.java) knows nothing of contexts. Two builds of it are
woven with ajc, each with one aspect that enters the request's id on the request thread for
the length of the request and reads, in the thread the request reached, the context that
thread carries:
  by name  ByNameContext.aj calls methods named beforeAdvice and afterAdvice of its own (no
           dependency on veskline.jar); the agent edits them as the aspect's class loads
  API      ApiContext.aj calls veskline.Context.enter and Context.current

Endpoints:
  /child    the request thread starts a child thread, which reads its context; joined
  /handoff  the request thread hands a work item to one long-lived worker thread through
            wait/notifyAll on a shared monitor; the woken worker reads its context and
            replies through the same monitor

Configurations, interleaved round by round (the order turns by one each round, so that
drift in the machine's load falls on all alike):
  none     the by-name build, no agent (without the agent its aspect enters nothing and
           reads 0; the API build would read NOT_SEEN: the same few instructions)
  by-name  the by-name build under -agentpath:libveskline.so=breakpoints
  api      the API build under the same, with veskline.jar on its class path

Each run is a fresh server JVM and a fresh load client JVM (bench/server/LoadClient.java,
same JDK): N clients, each on one keep-alive connection, send requests back to back for the
warm-up, then for the measured seconds. Per run: requests/s, request errors, p50 and p99
latency (client side), and what the server's threads read during the measured seconds:
carried (the request's own id), not carried (0, or NOT_SEEN without the agent), leaked
(another request's id; the server names the first few with the request the worker ran before),
the /handoff worker's spurious wake-ups (waits that returned with no item put), and the server
process's CPU time per request. The report gives,
per JDK, endpoint, number of clients and configuration, the median requests/s (fastest and
slowest round), its ratio to no agent as the median of the ratios within each round
("paired"), the carried share and the leaked, not carried and errors summed over the
rounds, medians of the latencies and of the CPU per request, and the paired ratio of the
CPU per request to no agent.

Without the agent nothing is carried: its carried column reads n/a. Under the agent, a
request error, a leaked or a not carried read, or a by-name aspect whose advice methods the
agent did not edit (advice natives other than 2) is a finding: listed at the end, and the
exit status is 1, as for a failed run.

--smoke runs every JDK, endpoint and configuration once, 8 clients, for a second after half
a second of warm-up: it checks that everything runs and carries, and never looks at a time.
Its findings are the full run's, so a rare leaked hand-off (measured: about 1 in 3,000 to
1 in 35,000) fails it too.

Reproduce the full run (about 22 minutes on 2 cores with 3 rounds):
  cmake --build build --target server-bench
or directly, after cmake --build build --target server_bench veskline veskline_jar:
  python3 bench/server_bench.py --rounds 3 --agent build/libveskline.so
      --api-jar build/java/veskline.jar --by-name-classes build/bench/server/by-name
      --api-classes build/bench/server/api --client-classes build/bench/server/client
      --classpath <the Jetty, servlet API and AspectJ runtime jars, ':'-separated>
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
import threading

# The JDKs found and the order of configurations per round, as the JVM benchmarks have them.
from jvm_bench import JVM_ROOT, MIN_JDK, find_jdks, jdk_major, rotated

CONFIGS = ("none", "by-name", "api")
CONFIG_TITLES = {"none": "no agent", "by-name": "breakpoints, by name", "api": "breakpoints, API"}
ASPECTS = {"none": "ByNameContext", "by-name": "ByNameContext", "api": "ApiContext"}
ENDPOINTS = ("child", "handoff")
SERVER_LINE = re.compile(r"^VESKSERVER port=(\d+) advice_natives=(\d+)$")
LOAD_LINE = re.compile(r"^VESKLOAD requests=(\d+) errors=(\d+) warmup_errors=(\d+) seconds=([\d.]+) "
                       r"p50_us=([\d.]+|NaN) p99_us=([\d.]+|NaN) (.*)$")
# Quiet Jetty: warnings and worse only, and no announcement of its logger.
JETTY_QUIET = ["-Dorg.eclipse.jetty.util.log.announce=false", "-Dorg.eclipse.jetty.LEVEL=WARN"]


class RunFailure(Exception):
    pass


def server_command(jdk_home, config, paths):
    command = [os.path.join(jdk_home, "bin", "java")]
    if config != "none":
        command.append("-agentpath:%s=breakpoints" % paths.agent)
    classes = paths.api_classes if config == "api" else paths.by_name_classes
    classpath = [classes, paths.classpath] + ([paths.api_jar] if config == "api" else [])
    command += JETTY_QUIET + ["-Dbench.aspect=" + ASPECTS[config], "-cp", os.pathsep.join(classpath),
                              "ServerBench", "0"]
    return command


class Run:
    def __init__(self, requests, errors, warmup_errors, seconds, p50_us, p99_us, tally, cpu_ns, advice_natives,
                 spurious, leaked_sample, notes):
        self.requests = requests
        self.errors = errors
        self.warmup_errors = warmup_errors
        self.rps = requests / seconds if seconds else float("nan")
        self.p50_us = p50_us
        self.p99_us = p99_us
        self.carried, self.not_carried, self.leaked = tally
        served = sum(tally)
        self.cpu_us = cpu_ns / 1e3 / served if served else float("nan")
        self.advice_natives = advice_natives
        self.spurious = spurious            # the worker's waits that returned on their own (/handoff)
        self.leaked_sample = leaked_sample  # request:seen:previous of the first leaked reads
        self.notes = notes


def run_once(jdk_home, config, endpoint, clients, paths, warmup, duration):
    """One server JVM and one load client JVM against it."""
    command = server_command(jdk_home, config, paths)
    with tempfile.TemporaryFile(mode="w+") as server_err:
        server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=server_err,
                                  text=True)
        # A server that never says it listens is killed, so readline returns.
        watchdog = threading.Timer(60, server.kill)
        watchdog.start()
        try:
            first = server.stdout.readline().strip()
        finally:
            watchdog.cancel()
        matched = SERVER_LINE.match(first)
        if not matched:
            server.kill()
            server.wait()
            server_err.seek(0)
            raise RunFailure("%s\n  no VESKSERVER line: %r\n  stderr: %r" % (" ".join(command), first,
                                                                               server_err.read()[-2000:]))
        port, advice_natives = matched.group(1), int(matched.group(2))
        client_command = [os.path.join(jdk_home, "bin", "java"), "-cp", paths.client_classes, "LoadClient",
                          "127.0.0.1", port, "/" + endpoint, str(clients), str(warmup), str(duration)]
        try:
            client = subprocess.run(client_command, capture_output=True, text=True,
                                    timeout=warmup + duration + 120)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            raise RunFailure("%s\n  the load client did not end" % " ".join(client_command))
        server.stdin.close()
        try:
            rest = server.stdout.read()
            status = server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            raise RunFailure("%s\n  the server did not stop" % " ".join(command))
        server_err.seek(0)
        server_stderr = server_err.read()
    if status != 0 or rest.strip():
        raise RunFailure("%s\n  server exit status %d\n  stdout: %r\n  stderr: %r" % (
            " ".join(command), status, rest[-2000:], server_stderr[-2000:]))
    lines = [line for line in client.stdout.splitlines() if line.strip()]
    load = LOAD_LINE.match(lines[-1]) if len(lines) == 1 else None
    if client.returncode != 0 or not load:
        raise RunFailure("%s\n  client exit status %d\n  stdout: %r\n  stderr: %r" % (
            " ".join(client_command), client.returncode, client.stdout[-2000:], client.stderr[-2000:]))
    stats = dict(pair.split("=", 1) for pair in load.group(7).split())
    tally = tuple(int(stats["%s_%s" % (endpoint, kind)]) for kind in ("carried", "not_carried", "leaked"))
    notes = [text.strip() for text in (server_stderr, client.stderr) if text.strip()]
    return Run(int(load.group(1)), int(load.group(2)), int(load.group(3)), float(load.group(4)),
               float(load.group(5)), float(load.group(6)), tally, int(stats["cpu_ns"]), advice_natives,
               int(stats["handoff_empty_wakeups"]) if endpoint == "handoff" else 0,
               stats["%s_leaked_sample" % endpoint], notes)


class Case:
    """One JDK, endpoint and number of clients: per configuration, the runs of every round."""

    def __init__(self, major, endpoint, clients):
        self.major = major
        self.endpoint = endpoint
        self.clients = clients
        self.runs = collections.defaultdict(dict)   # config -> round -> Run

    def values(self, config, kind):
        return [getattr(run, kind) for run in self.runs[config].values()]

    def median(self, config, kind):
        values = self.values(config, kind)
        return statistics.median(values) if values else float("nan")

    def total(self, config, kind):
        return sum(self.values(config, kind))

    def paired_ratio(self, over, under, kind="rps"):
        a, b = self.runs[over], self.runs[under]
        ratios = [getattr(a[r], kind) / getattr(b[r], kind) for r in a if r in b and getattr(b[r], kind)]
        return statistics.median(ratios) if ratios else float("nan")


def load_average():
    return " ".join("%.2f" % v for v in os.getloadavg())


def measure(jdks, endpoints, client_counts, configs, paths, rounds, warmup, duration, failures):
    cases = []
    for jdk_home, major in jdks:
        for endpoint in endpoints:
            for clients in client_counts:
                case = Case(major, endpoint, clients)
                for round_index in range(rounds):
                    for config in rotated(configs, round_index):
                        try:
                            run = run_once(jdk_home, config, endpoint, clients, paths, warmup, duration)
                        except RunFailure as failure:
                            failures.append(str(failure))
                            print("FAILED: " + str(failure), file=sys.stderr, flush=True)
                            continue
                        case.runs[config][round_index] = run
                        for note in run.notes:
                            print("  note [JDK %d /%s %d clients, %s, round %d]: %s" % (
                                major, endpoint, clients, config, round_index + 1, note), flush=True)
                print("  [JDK %d] /%-7s %2d clients: %s; load average %s" % (
                    major, endpoint, clients, ", ".join("%s %.0f req/s" % (c, case.median(c, "rps")) for c in configs),
                    load_average()), file=sys.stderr, flush=True)
                cases.append(case)
    return cases


def findings_of(cases, configs):
    """What under the agent was not as it should be: not carried, leaked, errors, an
    aspect left unedited; and request errors without the agent."""
    found = []
    for case in cases:
        for config in configs:
            for round_index, run in sorted(case.runs[config].items()):
                where = "JDK %d, /%s, %d clients, %s, round %d" % (case.major, case.endpoint, case.clients,
                                                                  CONFIG_TITLES[config], round_index + 1)
                if run.errors or run.warmup_errors:
                    found.append("%s: %d request errors (%d more in the warm-up)" % (where, run.errors,
                                                                                     run.warmup_errors))
                if config == "none":
                    continue
                served = run.carried + run.not_carried + run.leaked
                if run.not_carried or run.leaked:
                    found.append("%s: of %d requests %d not carried, %d leaked (the first as request:read:"
                                 "the worker's item before: %s); the worker's spurious wake-ups: %s" % (
                                     where, served, run.not_carried, run.leaked, run.leaked_sample,
                                     run.spurious if case.endpoint == "handoff" else "-"))
                if config == "by-name" and run.advice_natives != 2:
                    found.append("%s: the aspect's class has %d advice natives, not 2: its advice methods were "
                                 "not edited" % (where, run.advice_natives))
    return found


def figure(value, digits=0):
    return "-" if value != value else "%.*f" % (digits, value)


def print_results(cases, configs, rounds):
    print("\n## Results (%d interleaved round%s)\n" % (rounds, "" if rounds == 1 else "s"))
    print("req/s: median (slowest - fastest round); ratio: paired, to no agent; carried, not carried, leaked,")
    print("errors: summed over the rounds; p50, p99: medians of the rounds' client-side latencies; CPU: the")
    print("server process's CPU time per request in the measured seconds, median, and its ratio to no agent,")
    print("paired (other load on the machine inflates it least); spurious: the /handoff worker's waits that")
    print("returned with no item put (no one notified), summed over the rounds\n")
    print("| JDK | endpoint | clients | configuration | req/s | ratio | carried | not carried | leaked | spurious "
          "| errors | p50 ms | p99 ms | CPU µs/req | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        for config in configs:
            if not case.runs[config]:
                print("| %d | /%s | %d | %s | failed |%s" % (case.major, case.endpoint, case.clients,
                                                              CONFIG_TITLES[config], " |" * 10))
                continue
            rps = case.values(config, "rps")
            served = case.total(config, "carried") + case.total(config, "not_carried") + case.total(config, "leaked")
            if config == "none":
                carried = not_carried = leaked = "n/a"
                ratio = cpu_ratio = "1"
            else:
                carried = "%.2f%% of %d" % (100.0 * case.total(config, "carried") / served, served) if served else "-"
                not_carried = str(case.total(config, "not_carried"))
                leaked = str(case.total(config, "leaked"))
                ratio = figure(case.paired_ratio(config, "none"), 2) if case.runs["none"] else "-"
                cpu_ratio = figure(case.paired_ratio(config, "none", "cpu_us"), 2) if case.runs["none"] else "-"
            errors = case.total(config, "errors")
            warmup_errors = case.total(config, "warmup_errors")
            spurious = str(case.total(config, "spurious")) if case.endpoint == "handoff" else "-"
            print("| %d | /%s | %d | %s | %s (%s - %s) | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                case.major, case.endpoint, case.clients, CONFIG_TITLES[config], figure(statistics.median(rps)),
                figure(min(rps)), figure(max(rps)), ratio, carried, not_carried, leaked, spurious,
                str(errors) + (" (+%d warm-up)" % warmup_errors if warmup_errors else ""),
                figure(case.median(config, "p50_us") / 1e3, 2), figure(case.median(config, "p99_us") / 1e3, 2),
                figure(case.median(config, "cpu_us"), 1), cpu_ratio))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True, help="libveskline.so")
    parser.add_argument("--api-jar", required=True, help="veskline.jar")
    parser.add_argument("--by-name-classes", required=True, help="the server woven with ByNameContext")
    parser.add_argument("--api-classes", required=True, help="the server woven with ApiContext")
    parser.add_argument("--client-classes", required=True, help="the load client")
    parser.add_argument("--classpath", required=True,
                        help="the Jetty, servlet API and AspectJ runtime jars, separated by '%s'" % os.pathsep)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=5.0, help="seconds of load before the measured ones")
    parser.add_argument("--duration", type=float, default=10.0, help="measured seconds per run")
    parser.add_argument("--clients", type=int, action="append", default=[],
                        help="concurrent clients (repeatable; default 8 and 64)")
    parser.add_argument("--endpoint", action="append", default=[], choices=ENDPOINTS,
                        help="run only this endpoint (repeatable)")
    parser.add_argument("--config", action="append", default=[], choices=CONFIGS,
                        help="run only this configuration (repeatable; no agent is needed for the ratios)")
    parser.add_argument("--jdk", action="append", default=[], help="a JDK home (repeatable); default every "
                        "JDK %d or later under %s" % (MIN_JDK, JVM_ROOT))
    parser.add_argument("--smoke", action="store_true",
                        help="one round of everything, 8 clients, 0.5 s warm-up, 1 s measured; checks, never times")
    return parser.parse_args(argv)


def main(argv):
    options = parse_args(argv)
    paths = argparse.Namespace(
        agent=os.path.abspath(options.agent), api_jar=os.path.abspath(options.api_jar),
        by_name_classes=os.path.abspath(options.by_name_classes), api_classes=os.path.abspath(options.api_classes),
        client_classes=os.path.abspath(options.client_classes), classpath=options.classpath)
    for path in (paths.agent, paths.api_jar):
        if not os.path.isfile(path):
            print("missing agent library or jar: " + path, file=sys.stderr)
            return 2
    for path in (paths.by_name_classes, paths.api_classes, paths.client_classes):
        if not os.path.isdir(path):
            print("missing classes folder (build the target server_bench): " + path, file=sys.stderr)
            return 2
    jdks = ([(os.path.realpath(home), jdk_major(os.path.realpath(home))) for home in options.jdk]
            if options.jdk else find_jdks())
    if not jdks:
        print("no JDK %d or later under %s" % (MIN_JDK, JVM_ROOT), file=sys.stderr)
        return 2
    configs = tuple(dict.fromkeys(options.config)) if options.config else CONFIGS
    endpoints = tuple(dict.fromkeys(options.endpoint)) if options.endpoint else ENDPOINTS
    if options.smoke:
        rounds, warmup, duration, client_counts = 1, 0.5, 1.0, [8]
    else:
        rounds, warmup, duration = max(1, options.rounds), options.warmup, options.duration
        client_counts = list(dict.fromkeys(options.clients)) or [8, 64]

    print("# Veskline: the woven Jetty server")
    print("\nmachine: %d CPUs online, %s; load average at the start %s" % (
        os.cpu_count() or 0, " ".join(os.uname()[2:5:2]), load_average()))
    for home, major in jdks:
        print("JDK %d: %s" % (major, home))
    print("configurations: %s" % ", ".join(CONFIG_TITLES[c] for c in configs))
    print("endpoints: %s; clients: %s" % (", ".join("/" + e for e in endpoints),
                                          ", ".join(str(c) for c in client_counts)))
    print("mode: %s; per run %.1f s warm-up, %.1f s measured; server and client on the same machine" % (
        "smoke (one round, nothing compared)" if options.smoke else "full", warmup, duration))
    sys.stdout.flush()

    failures = []
    cases = measure(jdks, endpoints, client_counts, configs, paths, rounds, warmup, duration, failures)
    print_results(cases, configs, rounds)
    found = findings_of(cases, configs)
    print("\n## Findings\n")
    print("\n".join("- " + line for line in found) if found else
          "None: no request errors; under the agent every read carried its request's id, none leaked, and the "
          "by-name aspect's advice methods were edited.")
    print("\nload average at the end: %s" % load_average())
    if failures:
        print("\n%d run(s) failed; see above." % len(failures))
    return 1 if failures or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
