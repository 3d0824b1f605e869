"""A single-node Slurm cluster of the test's own, on this machine, torn down by its own PIDs.

munged runs with a key generated in a temporary folder and its own socket; slurmctld and slurmd
run from a generated slurm.conf with one node of this machine's CPUs and memory, no accounting, and
state, spool, logs and ports private to the cluster. There is no service manager on the machine,
so the daemons are started directly, in the foreground, as children of the test.

An orderly stop cancels the jobs first, then ends each daemon by its PID, then ends whatever the
jobs left behind (a step daemon outlives slurmd by design), found by a marker in their environment.
A test killed outright still leaves nothing: each daemon is asked to die with it (PR_SET_PDEATHSIG),
and a watchdog in a session of its own ends the marked processes and removes the files once the
test is gone.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def program(name):
    """The absolute path of a Slurm or munge program; daemons live in sbin, which a user's PATH may
    lack. None when it is not installed."""
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin")


def _free_ports(count):
    # Held open together so the two ports differ; the daemons bind them a moment later.
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _node_resources():
    # slurmd reports the node as it sees it: its CPU layout and memory are what slurm.conf must
    # declare, or the node is drained as "low socket*core*thread count".
    out = subprocess.run([program("slurmd"), "-C"], capture_output=True, text=True, timeout=30, check=True).stdout
    fields = dict(word.split("=", 1) for word in out.split()
                  if "=" in word and not word.startswith(("NodeName=", "UpTime=")))
    return " ".join(f"{key}={fields[key]}" for key in
                    ("CPUs", "Boards", "SocketsPerBoard", "CoresPerSocket", "ThreadsPerCore", "RealMemory"))


class Cluster:
    """Use as a context manager: `with Cluster() as c: c.run(["sbatch", ...])`."""

    NODE = "lumarq0"

    def __init__(self, requeue_hold=10, log=print):
        # Slurm holds a requeued job for the credential lifetime (120 s by default) before it may
        # run again; the tests shorten it so a requeue costs seconds, not minutes.
        self.requeue_hold = requeue_hold
        self.log = log
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-")
        os.chmod(self.dir, 0o755)
        self.daemons = []   # (name, Popen), in start order
        self._watchdog = None
        self.env = dict(os.environ)
        self.env["SLURM_CONF"] = os.path.join(self.dir, "slurm.conf")
        # Marks every process the cluster starts, the jobs' included, so the stop can find and end
        # exactly those the daemons leave behind.
        self.marker = "LUMARQ_TEST_CLUSTER=" + self.dir
        self.env["LUMARQ_TEST_CLUSTER"] = self.dir
        for name in list(self.env):
            if name.startswith(("SLURM_", "SBATCH_", "SQUEUE_")) and name != "SLURM_CONF":
                del self.env[name]

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # --- start -------------------------------------------------------------------------------

    def __enter__(self):
        self._start_watchdog()
        try:
            self._start_munge()
            self._write_conf()
            self._start_slurm()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _start_watchdog(self):
        # The watchdog learns that the test has ended when the pipe's write end closes, whatever
        # ended it; an orderly stop has done its work by then and the watchdog finds nothing left.
        read_end, self._watchdog_pipe = os.pipe()
        self._watchdog = os.fork()
        if self._watchdog == 0:
            try:
                os.close(self._watchdog_pipe)
                os.setsid()
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                os.read(read_end, 1)
                self._end_marked(say=False)
                shutil.rmtree(self.dir, ignore_errors=True)
            finally:
                os._exit(0)
        os.close(read_end)

    def _spawn(self, name, argv):
        log = open(self.path("log", name + ".out"), "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=self.env, preexec_fn=_die_with_parent)
        log.close()
        self.daemons.append((name, proc))
        return proc

    def _await(self, what, ready, proc, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"{what} ended with status {proc.returncode} during start-up:\n"
                                   + self.logs())
            if ready():
                return
            time.sleep(0.2)
        raise RuntimeError(f"{what} not ready after {limit} s:\n" + self.logs())

    def _start_munge(self):
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(self.path(sub), mode=0o700)
        key = self.path("munge", "munge.key")
        self.run([program("mungekey"), "--create", "--keyfile", key], limit=30)
        os.chmod(key, 0o600)
        self.socket = self.path("munge", "munge.socket")
        proc = self._spawn("munged", [
            program("munged"), "--foreground", "--force", "--socket", self.socket, "--key-file", key,
            "--pid-file", self.path("munge", "munged.pid"), "--seed-file", self.path("munge", "seed"),
            "--log-file", self.path("log", "munged.log")])

        def answers():
            cred = subprocess.run([program("munge"), "-n", "-S", self.socket], capture_output=True, timeout=10)
            return cred.returncode == 0 and subprocess.run(
                [program("unmunge"), "-S", self.socket], input=cred.stdout, capture_output=True,
                timeout=10).returncode == 0
        self._await("munged", lambda: os.path.exists(self.socket) and answers(), proc, 30)

    def _write_conf(self):
        self.ctld_port, self.slurmd_port = _free_ports(2)
        user = subprocess.run(["id", "-un"], capture_output=True, text=True, timeout=10).stdout.strip()
        conf = f"""\
ClusterName=lumarqtest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser={user}
SlurmdUser=root
SlurmctldPort={self.ctld_port}
SlurmdPort={self.slurmd_port}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket},cred_expire={self.requeue_hold}
StateSaveLocation={self.path("state")}
SlurmdSpoolDir={self.path("spool")}
SlurmctldPidFile={self.path("state", "slurmctld.pid")}
SlurmdPidFile={self.path("spool", "slurmd.pid")}
SlurmctldLogFile={self.path("log", "slurmctld.log")}
SlurmdLogFile={self.path("log", "slurmd.log")}
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
MinJobAge=3600
SchedulerParameters=sched_min_interval=100000
NodeName={self.NODE} NodeAddr=127.0.0.1 NodeHostname=localhost {_node_resources()} State=UNKNOWN
PartitionName=lumarq Nodes={self.NODE} Default=YES MaxTime=INFINITE State=UP
"""
        with open(self.env["SLURM_CONF"], "w") as f:
            f.write(conf)

    def _start_slurm(self):
        conf = self.env["SLURM_CONF"]
        ctld = self._spawn("slurmctld", [program("slurmctld"), "-D", "-i", "-f", conf])
        self._await("slurmctld", lambda: self.run(["scontrol", "ping"], limit=15, check=False).returncode == 0,
                    ctld, 60)
        slurmd = self._spawn("slurmd", [program("slurmd"), "-D", "-f", conf, "-N", self.NODE])
        self._await("slurmd", lambda: self.node_state() in ("idle", "mixed", "allocated"), slurmd, 60)

    # --- use ---------------------------------------------------------------------------------

    def run(self, argv, limit=60, check=True, env=None, **kwargs):
        """Runs a command against the cluster under a time limit; raises on a failure if `check`."""
        full_env = dict(self.env)
        full_env.update(env or {})
        result = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=full_env, **kwargs)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def node_state(self):
        out = self.run(["sinfo", "-h", "-n", self.NODE, "-o", "%T"], limit=15, check=False).stdout
        return out.strip().rstrip("*~#")

    def job_states(self, job):
        """The state of each job or array task of `job`, as {"123_4": "RUNNING", ...}."""
        out = self.run(["squeue", "-h", "-t", "all", "-r", "-j", str(job), "-o", "%i %T"],
                       limit=15, check=False).stdout
        return dict(line.split() for line in out.splitlines() if len(line.split()) == 2)

    def job_field(self, job, field):
        out = self.run(["scontrol", "-o", "show", "job", str(job)], limit=15).stdout
        for word in out.split():
            if word.startswith(field + "="):
                return word.split("=", 1)[1]
        return None

    def logs(self):
        """The daemons' logs, for a failing test's message."""
        text = []
        for name in sorted(os.listdir(self.path("log"))):
            with open(self.path("log", name), errors="replace") as f:
                text.append(f"--- {name}\n" + "".join(f.readlines()[-40:]))
        return "\n".join(text)

    # --- stop --------------------------------------------------------------------------------

    def stop(self):
        ctld_alive = any(name == "slurmctld" and proc.poll() is None for name, proc in self.daemons)
        if ctld_alive:
            # Jobs first, so slurmd's step daemons end their programs before the daemons go.
            self.run(["scancel", "--full", "--partition=lumarq"], limit=30, check=False)
            deadline = time.monotonic() + 45
            while time.monotonic() < deadline and self.run(
                    ["squeue", "-h", "-t", "RUNNING,COMPLETING,PENDING,CONFIGURING"], limit=15,
                    check=False).stdout.strip():
                time.sleep(0.5)
        for name, proc in reversed(self.daemons):
            self._end(name, proc)
        self.daemons = []
        self._end_marked()
        keep = os.environ.get("LUMARQ_KEEP_CLUSTER")
        if keep:
            self.log(f"cluster files kept in {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        if self._watchdog:
            if keep:
                os.kill(self._watchdog, signal.SIGKILL)
            os.close(self._watchdog_pipe)
            os.waitpid(self._watchdog, 0)
            self._watchdog = None

    def _end(self, name, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.log(f"{name} (PID {proc.pid}) ignored SIGTERM for 15 s: killing it")
                proc.kill()
                proc.wait(timeout=15)

    def _end_marked(self, say=True):
        for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if self.marker.encode() in environ:
                if say:
                    self.log(f"ending PID {pid}, left behind by the cluster")
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
