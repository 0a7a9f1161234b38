#!/usr/bin/python3
"""Runs the examples of the documents on copies of the sample installation
(examples/install/), so that no example can drift from what the programs do.

    examples_test.py hosted SOURCE PROGRAM       README.md and the manual page
    examples_test.py dos SOURCE QVUPG.COM DOSBOX  QVUPG.TXT, inside DOSBox
    examples_test.py windows SOURCE QVUPGRADE.EXE WINEPREFIX
                                                  README.txt, under Wine

An example is marked in its document, so that the test finds every one:
  README.md      <!-- example: NAME --> on the line before a fenced block;
                 <!-- output of: NAME --> before the block of what it prints
  qvupgrade.1    .\\" example: NAME [wrapped] before .RS/.EX ... .EE, and
                 .\\" output of: NAME ("wrapped": the output is shown in
                 shorter lines than the program writes)
  *.TXT, *.txt   @example NAME@ on the line before an indented block (the
                 release's texts are made without these lines)
A block whose first line begins "$ " (or a DOS prompt "C:\\>") is a session:
its commands run one after the other, and what each prints must be the
lines under it. Any other block is a script, run whole.

Each example has a check of its own below, by name: what it is run on (a
copy of the sample, set up as the document says) and what must then hold.
An example without a check, a check without its example, and a fenced block
of README.md without a mark fail the test, so a new example gets its check.
Paths that the examples name (/opt/qv, /srv/qv, /home/*/qv) stand for
folders of a scratch directory. Exit 77 when a tool is missing, saying which.
"""
import glob
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile

FAILURES = []
SKIPPED = []
RAN = []


def fail(name, message):
    FAILURES.append(f"{name}: {message}")
    print(f"examples_test: FAILED: {name}: {message}", file=sys.stderr)


def skip(message):
    print(f"examples_test: skipped: {message}", file=sys.stderr)
    sys.exit(77)


# --- Finding the examples --------------------------------------------------

class Example:
    def __init__(self, name, text, document, wrapped=False):
        self.name = name
        self.text = text
        self.document = document
        self.wrapped = wrapped
        self.output = None


def markdown_examples(path):
    lines = pathlib.Path(path).read_text(encoding="utf-8").split("\n")
    examples, outputs, unmarked = {}, {}, []
    i = 0
    while i < len(lines):
        line = lines[i]
        mark = re.match(r"<!-- (example|output of): (\S+) -->$", line)
        if line.lstrip().startswith("```"):
            indent = len(line) - len(line.lstrip())
            j = i + 1
            while not lines[j].lstrip().startswith("```"):
                j += 1
            block = "\n".join(l[indent:] for l in lines[i + 1:j])
            prev = lines[i - 1] if i > 0 else ""
            mark = re.match(r"\s*<!-- (example|output of): (\S+) -->$", prev)
            if not mark:
                unmarked.append(block)
            elif mark.group(1) == "example":
                examples[mark.group(2)] = Example(mark.group(2), block, path)
            else:
                outputs[mark.group(2)] = block
            i = j + 1
            continue
        i += 1
    for name, text in outputs.items():
        if name in examples:
            examples[name].output = text
        else:
            fail(name, f"output block in {path} without its example")
    return examples, unmarked


def roff_text(line):
    """A line of an .EX block as man shows it."""
    if re.sub(r"\\(\(aq|\(dq|-|e|&)", "", line).count("\\"):
        raise ValueError(f"an escape this test does not know: {line}")
    return re.sub(r"\\(\(aq|\(dq|-|e|&)",
                  lambda m: {"(aq": "'", "(dq": '"', "-": "-", "e": "\\", "&": ""}[m.group(1)], line)


def man_examples(path):
    lines = pathlib.Path(path).read_text(encoding="utf-8").split("\n")
    examples, outputs, unmarked = {}, {}, []
    pending = None
    i = 0
    while i < len(lines):
        mark = re.match(r'\.\\" (example|output of): (\S+)( wrapped)?$', lines[i])
        if mark:
            pending = mark
        elif lines[i] == ".EX":
            j = i + 1
            while lines[j] != ".EE":
                j += 1
            block = "\n".join(roff_text(l) for l in lines[i + 1:j])
            if pending is None:
                unmarked.append(block)
            elif pending.group(1) == "example":
                name = pending.group(2)
                examples[name] = Example(name, block, path, wrapped=bool(pending.group(3)))
            else:
                outputs[pending.group(2)] = block
            pending = None
            i = j
        i += 1
    for name, text in outputs.items():
        if name in examples:
            examples[name].output = text
        else:
            fail(name, f"output block in {path} without its example")
    return examples, unmarked


def text_examples(path):
    lines = pathlib.Path(path).read_text(encoding="ascii").split("\n")
    examples = {}
    for i, line in enumerate(lines):
        mark = re.match(r"@example (\S+)@$", line)
        if mark:
            block = []
            for l in lines[i + 1:]:
                if not l.strip():
                    break
                block.append(l[4:] if l.startswith("    ") else l)
            examples[mark.group(1)] = Example(mark.group(1), "\n".join(block), path)
    return examples


def session(text, prompt=r"\$ "):
    """The commands of a session and the lines each one prints."""
    steps = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(prompt + r"(.*)$", lines[i])
        if not m:
            raise ValueError(f"a session line that is no command: {lines[i]}")
        command = m.group(m.lastindex)
        while command.endswith("\\") and prompt == r"\$ ":
            i += 1
            command = command[:-1] + " " + lines[i].strip()
        i += 1
        output = []
        while i < len(lines) and not re.match(prompt, lines[i]):
            output.append(lines[i])
            i += 1
        steps.append((command, output))
    return steps


def same_output(expected, got, wrapped=False):
    """Lines compared without the spaces around them and without a CR; a
    wrapped output compares its words alone."""
    got_lines = [l.strip() for l in got.replace("\r", "").split("\n")]
    while got_lines and got_lines[-1] == "":
        got_lines.pop()
    expected_lines = [l.strip() for l in expected]
    if wrapped:
        return " ".join(expected_lines).split() == " ".join(got_lines).split()
    return expected_lines == got_lines


# --- Fixtures -------------------------------------------------------------

STAMP = b"QV 1.11"


class Scratch:
    def __init__(self, source):
        self.source = pathlib.Path(source)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=f"qv-examples-{os.getpid()}-"))
        # Users of the root example must reach it; nobody else writes here.
        os.chmod(self.root, 0o755)
        self.sample = {p.name: p.read_bytes() for p in (self.source / "examples/install").iterdir()}

    def install(self, folder, lower=False, qv_exe=None):
        """A copy of the sample in folder (the names in small letters where
        lower); qv_exe replaces QV.EXE's bytes."""
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in self.sample.items():
            if name == "QV.EXE" and qv_exe is not None:
                data = qv_exe
            (folder / (name.lower() if lower else name)).write_bytes(data)
        return folder

    def paths(self):
        return {"/opt/qv": str(self.root / "opt/qv"), "/srv/qv": str(self.root / "srv/qv"),
                "/home/": str(self.root / "home") + "/"}

    def done(self):
        shutil.rmtree(self.root, ignore_errors=True)


def find_file(folder, name):
    for entry in pathlib.Path(folder).iterdir():
        if entry.name.lower() == name.lower():
            return entry
    return None


def recorded(folder):
    setup = find_file(folder, "setup.qv")
    return None if setup is None else int.from_bytes(setup.read_bytes()[124:128], "little", signed=True)


def stamp_at(folder, position):
    return find_file(folder, "qv.exe").read_bytes()[position:position + 7] == STAMP


def substitute(text, mapping):
    for old, new in mapping.items():
        text = text.replace(old, new)
    return text


def run_shell(script, cwd, env, user=None):
    return subprocess.run(["/bin/sh", "-c", script], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


# --- The hosted examples --------------------------------------------------

def hosted(source, program):
    scratch = Scratch(source)
    bin_dir = scratch.root / "bin"
    bin_dir.mkdir()
    shutil.copy2(program, bin_dir / "qvupgrade")
    os.chmod(bin_dir / "qvupgrade", 0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin", LC_ALL="C")
    env.pop("TERM", None)
    qv = str(bin_dir / "qvupgrade")

    examples = {}
    readme, unmarked = markdown_examples(source / "README.md")
    for block in unmarked:
        first = block.split("\n")[0]
        if first.startswith("cmake --preset release"):
            # The build from source: release_preset_builds_alone runs these
            # two lines on a copy of the tree, with GoogleTest and libvterm
            # hidden.
            SKIPPED.append("README.md's build from source: run by release_preset_builds_alone")
        elif first.startswith("tools/demo.sh"):
            demo(scratch, source)
            # tools/test.sh is the whole suite, this test among it: running
            # it here would run itself.
            SKIPPED.append("README.md's tools/test.sh: it is the suite that runs this test")
        else:
            fail("README.md", f"a fenced block without an example mark: {first}")
    man, man_unmarked = man_examples(source / "doc/qvupgrade.1")
    for block in man_unmarked:
        fail("qvupgrade.1", f"an example without a mark: {block.split(chr(10))[0]}")
    checks = HOSTED_CHECKS
    for name, example in list(readme.items()) + list(man.items()):
        label = f"{os.path.basename(example.document)}: {name}"
        check = checks.get(name)
        if check is None:
            fail(label, "no check in examples_test.py for this example")
            continue
        skipped = len(SKIPPED)
        try:
            check(label, example, scratch, env, qv)
            if len(SKIPPED) == skipped:
                RAN.append(label)
        except Exception as error:  # a failed check says what went wrong
            fail(label, f"{type(error).__name__}: {error}")
    for name in checks:
        if name not in readme and name not in man:
            fail(name, "a check whose example is in no document")
    scratch.done()


def demo(scratch, source):
    """tools/demo.sh in a copy of the tree: it builds there and shows two runs."""
    tree = scratch.root / "tree"
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=source, capture_output=True, check=True).stdout.split(b"\0")
    for f in files:
        if f and (source / f.decode()).is_file():
            target = tree / f.decode()
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source / f.decode(), target)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    result = subprocess.run(["tools/demo.sh"], cwd=tree, env=env, capture_output=True, text=True,
                            timeout=600)
    label = "README.md: tools/demo.sh"
    if result.returncode != 0:
        fail(label, f"exit {result.returncode}: {result.stderr[-2000:]}")
    elif "== exit code 0; SETUP.QV: erased" not in result.stdout or "now records StampPos 4096" not in result.stdout:
        fail(label, f"the demo does not show the two runs:\n{result.stdout}")
    else:
        RAN.append(label)


def check_session(label, example, cwd, env, mapping=None):
    for command, output in session(example.text):
        result = run_shell(substitute(command, mapping or {}), cwd, env)
        got = substitute(result.stdout, {v: k for k, v in (mapping or {}).items()})
        if not same_output(output, got, example.wrapped):
            fail(label, f"$ {command}\n  shows: {output}\n  gives: {got!r} (exit {result.returncode})")


def check_backup(label, example, scratch, env, qv):
    folder = scratch.install(scratch.root / label.replace(" ", "_"), lower=True)
    before = {p.name: p.stat() for p in folder.iterdir()}
    result = run_shell(example.text, folder, env)
    if result.returncode != 0:
        return fail(label, f"exit {result.returncode}: {result.stderr}")
    for name in ("qv.exe", "setup.qv"):
        copy = folder / (name + ".bak")
        if not copy.is_file() or copy.read_bytes() != (folder / name).read_bytes():
            return fail(label, f"{copy.name} is not a copy of {name}")
        if copy.stat().st_mtime_ns != before[name].st_mtime_ns or stat.S_IMODE(copy.stat().st_mode) != stat.S_IMODE(before[name].st_mode):
            fail(label, f"{copy.name} does not keep {name}'s mode and time")


def check_backup_capitals(label, example, scratch, env, qv):
    folder = scratch.install(scratch.root / "capitals")
    result = run_shell(example.text, folder, env)
    if result.returncode != 0:
        return fail(label, f"exit {result.returncode}: {result.stderr}")
    for name in ("QV.EXE", "SETUP.QV"):
        if (folder / (name + ".bak")).read_bytes() != scratch.sample[name]:
            fail(label, f"{name}.bak is not a copy of the sample's {name}")


def check_undo(label, example, scratch, env, qv):
    folder = scratch.install(scratch.root / "undo", lower=True)
    for name in ("qv.exe", "setup.qv"):
        shutil.copy2(folder / name, folder / (name + ".bak"))
    for _ in range(2):
        subprocess.run([qv, "-q", "-C", str(folder)], capture_output=True, check=True)
    if (folder / "setup.qv").exists():
        return fail(label, "two runs did not erase setup.qv before the undo")
    result = run_shell(example.text, folder, env)
    if result.returncode != 0:
        return fail(label, f"exit {result.returncode}: {result.stderr}")
    for name in ("QV.EXE", "SETUP.QV"):
        if (folder / name.lower()).read_bytes() != scratch.sample[name]:
            fail(label, f"{name.lower()} is not back as the sample holds it")


def check_one_installation(label, example, scratch, env, qv):
    mapping = scratch.paths()
    folder = scratch.install(mapping["/opt/qv"])
    result = run_shell(substitute(example.text, mapping), scratch.root, env)
    if result.returncode != 0:
        return fail(label, f"exit {result.returncode}: {result.stderr}")
    # The first run relocates, the second finds the stamp and erases SETUP.QV.
    if find_file(folder, "setup.qv") is not None or not stamp_at(folder, 4096):
        fail(label, "the two runs did not leave the stamp at 4096 and SETUP.QV erased")
    shutil.rmtree(folder)


def check_upgrade_twice(label, example, scratch, env, qv):
    check_one_installation(label, example, scratch, env, qv)


def check_check_sample(label, example, scratch, env, qv):
    cwd = scratch.root / "tree-copy"
    scratch.install(cwd / "examples/install")
    check_session(label, example, cwd, env)
    if {p.name: p.read_bytes() for p in (cwd / "examples/install").iterdir()} != scratch.sample:
        fail(label, "the check changed the sample")
    shutil.rmtree(cwd)


def check_check_after_one_run(label, example, scratch, env, qv):
    mapping = scratch.paths()
    folder = scratch.install(mapping["/opt/qv"])
    subprocess.run([qv, "-q", "-C", str(folder)], capture_output=True, check=True)
    check_session(label, example, scratch.root, env, mapping)
    shutil.rmtree(folder)


def many_installations(scratch, owners=None):
    """The installations that the loops' documents describe: a to upgrade,
    b without setup.qv, c with a qv.exe shorter than the place recorded."""
    base = pathlib.Path(scratch.paths()["/srv/qv"])
    a = scratch.install(base / "a")
    b = scratch.install(base / "b")
    find_file(b, "setup.qv").unlink()
    c = scratch.install(base / "c", qv_exe=scratch.sample["QV.EXE"][:1000])
    return base, [a, b, c]


def check_many_installations(label, example, scratch, env, qv):
    mapping = scratch.paths()
    base, (a, b, c) = many_installations(scratch)
    work = scratch.root / "loop"
    work.mkdir()
    result = run_shell(substitute(example.text, mapping), work, env)
    got = substitute(result.stdout, {v: k for k, v in mapping.items()})
    if example.output is None:
        fail(label, "no output block shows what the loop prints")
    elif not same_output(example.output.split("\n"), got):
        fail(label, f"the loop prints:\n{got}\nthe document shows:\n{example.output}")
    for folder in (a, b):
        check = subprocess.run([qv, "--check", "-C", str(folder)], capture_output=True, text=True)
        if check.returncode != 0:
            fail(label, f"{folder.name} is not up to date after the loop: {check.stdout}")
    if find_file(c, "qv.exe").read_bytes() != scratch.sample["QV.EXE"][:1000]:
        fail(label, "the loop changed c's qv.exe")
    if not (work / "upgrade.log").is_file():
        fail(label, "the loop wrote no upgrade.log")
    shutil.rmtree(base)
    shutil.rmtree(work)


def check_as_root(label, example, scratch, env, qv):
    if os.geteuid() != 0:
        SKIPPED.append(f"{label}: runuser needs root")
        return
    import pwd
    owners = [u for u in ("nobody", "daemon") if any(p.pw_name == u for p in pwd.getpwall())]
    mapping = scratch.paths()
    folders = []
    for owner in owners:
        home = pathlib.Path(mapping["/home/"]) / owner
        folder = scratch.install(home / "qv")
        info = pwd.getpwnam(owner)
        for path in (home, folder, *folder.iterdir()):
            os.chown(path, info.pw_uid, info.pw_gid)
        folders.append((owner, folder))
    result = run_shell(substitute(example.text, mapping), scratch.root, env)
    got = substitute(result.stdout, {v: k for k, v in mapping.items()}).strip().split("\n")
    want = [f"/home/{owner}/qv/ ({owner}): none no setup.qv here: nothing to upgrade"
            for owner, _ in sorted(folders)]
    if got != want:
        fail(label, f"the loop prints {got!r}, not {want!r}: {result.stderr}")
    for owner, folder in folders:
        exe = find_file(folder, "qv.exe")
        if find_file(folder, "setup.qv") is not None or not stamp_at(folder, 4096):
            fail(label, f"{owner}'s installation is not upgraded")
        elif pwd.getpwuid(exe.stat().st_uid).pw_name != owner:
            fail(label, f"{owner}'s qv.exe changed its owner")
    shutil.rmtree(pathlib.Path(mapping["/home/"]))


def check_read_report(label, example, scratch, env, qv):
    # A failed run: the step that the script names must be the report's.
    short = scratch.install(scratch.root / "report-short", qv_exe=scratch.sample["QV.EXE"][:1000])
    reference = scratch.install(scratch.root / "report-reference", qv_exe=scratch.sample["QV.EXE"][:1000])
    plain = subprocess.run([qv, "-C", str(reference)], capture_output=True, text=True)
    m = re.match(r"Runtime error (\d+) at ([0-9A-F]{4}:[0-9A-F]{4})\.\r?\n$", plain.stdout)
    if not m:
        return fail(label, f"the plain run gives no report to read: {plain.stdout!r}")
    result = run_shell(example.text, short, env)
    want = f"qvupgrade: exit {int(m.group(1))}, step {m.group(2)}\n"
    if result.stderr != want:
        fail(label, f"the script says {result.stderr!r}, not {want!r}")
    # A run that succeeds: the script says nothing.
    good = scratch.install(scratch.root / "report-good")
    result = run_shell(example.text, good, env)
    if result.stderr or result.stdout:
        fail(label, f"the script speaks after a good run: {result.stderr!r}")


def check_show_place(label, example, scratch, env, qv):
    # Either case of the name: the sample as committed, and in small letters.
    for lower in (False, True):
        folder = scratch.install(scratch.root / f"place-{lower}", lower=lower)
        check_session(f"{label} ({'small letters' if lower else 'capitals'})", example, folder, env)


def check_playbook(label, example, scratch, env, qv):
    """The README's playbook, on localhost as the only host of its group, with
    the module in library/ beside it as the README says, over the loops'
    installations: a changed, b ok, c failed with the program's report."""
    playbook_program = shutil.which("ansible-playbook", path=env["PATH"])
    if playbook_program is None:
        SKIPPED.append(f"{label}: ansible-playbook is not installed")
        return
    base, (a, b, c) = many_installations(scratch)
    work = scratch.root / "fleet"
    (work / "library").mkdir(parents=True)
    shutil.copy2(scratch.source / "contrib/ansible/library/qvupgrade.py", work / "library")
    text = example.text.replace("/srv/qv", str(base))
    (work / "site.yml").write_text(text + "\n")
    (work / "hosts").write_text(
        "[qv_servers]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n")
    play_env = dict(env, LC_ALL="C.UTF-8", ANSIBLE_STDOUT_CALLBACK="json", ANSIBLE_NOCOLOR="1",
                    ANSIBLE_LOCAL_TEMP=str(work / "tmp"), ANSIBLE_REMOTE_TEMP=str(work / "tmp"),
                    HOME=str(work))
    result = subprocess.run([playbook_program, "-i", "hosts", "site.yml"], cwd=work, env=play_env,
                            capture_output=True, text=True, timeout=300)
    try:
        report = json.loads(result.stdout)
        items = report["plays"][0]["tasks"][-1]["hosts"]["localhost"]["results"]
    except (ValueError, KeyError, IndexError) as error:
        fail(label, f"no result of the task ({error}): {result.stdout[-400:]}{result.stderr[-400:]}")
        return
    got = [(i.get("changed"), bool(i.get("failed")), i.get("final")) for i in items]
    want = [(True, False, "none"), (False, False, "none"), (False, True, "error")]
    if got != want:
        fail(label, f"(changed, failed, final) per folder: {got}, not {want}")
    if result.returncode == 0:
        fail(label, "the play ended with 0 although c cannot be upgraded")
    if find_file(c, "qv.exe").read_bytes() != scratch.sample["QV.EXE"][:1000]:
        fail(label, "the play changed c's qv.exe")
    shutil.rmtree(base)
    shutil.rmtree(work)


HOSTED_CHECKS = {
    "backup": check_backup,
    "backup-capitals": check_backup_capitals,
    "undo": check_undo,
    "one-installation": check_one_installation,
    "check-sample": check_check_sample,
    "many-installations": check_many_installations,
    "as-root": check_as_root,
    "upgrade-twice": check_upgrade_twice,
    "check-after-one-run": check_check_after_one_run,
    "read-report": check_read_report,
    "show-place": check_show_place,
    "playbook": check_playbook,
}


# --- The DOS examples, inside DOSBox --------------------------------------

def dosbox_run(dosbox, drive, batch_lines, home):
    """Runs the lines as a batch file on drive C: (the folder drive), with
    C:\\BIN on the PATH; its output goes to C:\\OUT.TXT. DOSBox's shell
    redirects no batch file that it CALLs, so the batch file runs in a
    COMMAND /C of its own, whose output is redirected."""
    (drive / "RUN.BAT").write_bytes(("@ECHO OFF\r\n" + "\r\n".join(batch_lines) + "\r\n").encode("ascii"))
    conf = drive.parent / "dosbox.conf"
    conf.write_text(
        "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=16\n[cpu]\ncycles=max\n"
        "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[dos]\nkeyboardlayout=none\n"
        f'[autoexec]\nmount c "{drive}"\nc:\nPATH C:\\BIN;Z:\\\nCOMMAND /C \\RUN.BAT > C:\\OUT.TXT\nexit\n')
    env = dict(os.environ, HOME=str(home), SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    result = subprocess.run([dosbox, "-conf", str(conf)], env=env, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"DOSBox ended with {result.returncode}: {result.stderr[-500:]!r}")
    out = find_file(drive, "OUT.TXT")
    return out.read_bytes().decode("ascii", "replace").replace("\r", "") if out else ""


def dos(source, program, dosbox, hosted_program):
    scratch = Scratch(source)
    examples = text_examples(source / "doc/release/QVUPG.TXT")
    checks = {"dos-one-installation": dos_one_installation, "dos-upgrade-bat": dos_upgrade_bat}
    for name, example in examples.items():
        label = f"QVUPG.TXT: {name}"
        check = checks.get(name)
        if check is None:
            fail(label, "no check in examples_test.py for this example")
            continue
        try:
            check(label, example, scratch, program, dosbox, hosted_program)
            RAN.append(label)
        except Exception as error:
            fail(label, f"{type(error).__name__}: {error}")
    for name in checks:
        if name not in examples:
            fail(name, "a check whose example is not in QVUPG.TXT")
    scratch.done()


def dos_drive(scratch, name, program, qv_exe=None):
    drive = scratch.root / name / "c"
    (drive / "BIN").mkdir(parents=True)
    shutil.copy2(program, drive / "BIN/QVUPG.COM")
    scratch.install(drive / "QV", qv_exe=qv_exe)
    (scratch.root / name / "home").mkdir()
    return drive


def dos_one_installation(label, example, scratch, program, dosbox, hosted_program):
    commands = [c for c, _ in session(example.text, prompt=r"[A-Z]:\\[^>]*>")]
    drive = dos_drive(scratch, "dos-one", program)
    dosbox_run(dosbox, drive, commands, drive.parent / "home")
    folder = drive / "QV"
    if recorded(folder) != 4096 or not stamp_at(folder, 4096):
        fail(label, f"C:\\QV is not upgraded: SETUP.QV records {recorded(folder)}")


def dos_batch(example):
    """The batch file as the document gives it, but for its messages: DOSBox's
    shell sends the output of a batch file back to the screen after any
    command in it that has its own redirection (QVUPG > QVUPG.LOG), where
    DOS's COMMAND.COM goes on writing to the file. So each ECHO of a message
    appends to C:\\OUT.TXT itself; every other line is the document's."""
    lines = []
    for line in example.text.split("\n"):
        if re.match(r"ECHO (?!OFF$)", line, re.IGNORECASE) and ">" not in line:
            line += " >> C:\\OUT.TXT"
        lines.append(line)
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def dos_upgrade_bat(label, example, scratch, program, dosbox, hosted_program):
    # An installation to upgrade: both runs end with 0, SETUP.QV is erased.
    drive = dos_drive(scratch, "dos-bat", program)
    (drive / "UPGRADE.BAT").write_bytes(dos_batch(example))
    out = dosbox_run(dosbox, drive, ["CALL \\UPGRADE.BAT"], drive.parent / "home")
    folder = drive / "QV"
    if out.strip() != "C:\\QV: both runs ended with ERRORLEVEL 0":
        fail(label, f"UPGRADE.BAT says {out!r}")
    if find_file(folder, "SETUP.QV") is not None or not stamp_at(folder, 4096):
        fail(label, "UPGRADE.BAT did not upgrade C:\\QV")
    log = find_file(folder, "QVUPG.LOG")
    if log is None or log.read_bytes():
        fail(label, "QVUPG.LOG is missing, or holds a report after a good upgrade")
    # A QV.EXE shorter than the place recorded: the first run fails, and
    # QVUPG.LOG keeps the report that the Linux program gives there too.
    short = scratch.sample["QV.EXE"][:1000]
    drive = dos_drive(scratch, "dos-bat-short", program, qv_exe=short)
    (drive / "UPGRADE.BAT").write_bytes(dos_batch(example))
    out = dosbox_run(dosbox, drive, ["CALL \\UPGRADE.BAT"], drive.parent / "home")
    if out.strip() != "C:\\QV: QVUPG failed, see C:\\QV\\QVUPG.LOG":
        fail(label, f"UPGRADE.BAT says {out!r} after a failed run")
    reference = scratch.install(scratch.root / "dos-reference", qv_exe=short)
    want = subprocess.run([hosted_program, "-C", str(reference)], capture_output=True, text=True).stdout
    log = find_file(drive / "QV", "QVUPG.LOG")
    got = log.read_bytes().decode("ascii", "replace") if log else ""
    if not want or got.replace("\r\n", "\n") != want.replace("\r\n", "\n"):
        fail(label, f"QVUPG.LOG holds {got!r}, the Linux program reports {want!r}")


# --- The Windows examples, under Wine -------------------------------------

def windows(source, program, prefix):
    prefix = pathlib.Path(prefix)
    drive_c = prefix / "drive_c"
    if not drive_c.is_dir():
        skip(f"no Wine prefix at {prefix} (the windows_wine_start fixture makes it)")
    examples = text_examples(source / "doc/release/README-windows.txt")
    checks = {"windows-one-installation": windows_one_installation,
              "windows-options": windows_options,
              "windows-upgrade-bat": windows_upgrade_bat,
              "wine": windows_wine}
    scratch = Scratch(source)
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # The folders that the examples name, in the prefix's C: drive, made
    # afresh for each example and removed at the end.
    qv, tools = drive_c / "QV", drive_c / "Tools"
    for folder in (qv, tools):
        if folder.exists():
            shutil.rmtree(folder)
    tools.mkdir()
    shutil.copy2(program, tools / "qvupgrade.exe")
    try:
        for name, example in examples.items():
            label = f"README.txt: {name}"
            check = checks.get(name)
            if check is None:
                fail(label, "no check in examples_test.py for this example")
                continue
            try:
                check(label, example, scratch, env, qv, program)
                RAN.append(label)
            except Exception as error:
                fail(label, f"{type(error).__name__}: {error}")
        for name in checks:
            if name not in examples:
                fail(name, "a check whose example is not in README.txt")
    finally:
        for folder in (qv, tools):
            shutil.rmtree(folder, ignore_errors=True)
        scratch.done()


def wine_batch(env, lines, cwd):
    """Runs the lines as a batch file in cmd, with C:\\Tools on the PATH."""
    batch = pathlib.Path(cwd) / "run.bat"
    text = "@echo off\r\nset PATH=C:\\Tools;%PATH%\r\n" + "\r\n".join(lines) + "\r\n"
    batch.write_bytes(text.encode("ascii"))
    result = subprocess.run(["wine", "cmd", "/c", "run.bat"], cwd=cwd, env=env, capture_output=True,
                            timeout=120, stdin=subprocess.DEVNULL)
    batch.unlink()
    return result


def fresh_qv(scratch, qv):
    if qv.exists():
        shutil.rmtree(qv)
    return scratch.install(qv, lower=True)


def windows_one_installation(label, example, scratch, env, qv, program):
    fresh_qv(scratch, qv)
    result = wine_batch(env, example.text.split("\n"), scratch.root)
    if result.returncode != 0 or recorded(qv) != 4096 or not stamp_at(qv, 4096):
        fail(label, f"exit {result.returncode}, setup.qv records {recorded(qv)}")


def windows_options(label, example, scratch, env, qv, program):
    usage = (scratch.source / "tests/cases/usage_windows.txt").read_text()
    for line in example.text.split("\n"):
        if not line.startswith("qvupgrade.exe"):
            continue
        command = re.split(r"\s{2,}", line)[0]
        fresh_qv(scratch, qv)
        result = wine_batch(env, [f"cd /d C:\\QV", command], scratch.root)
        out = result.stdout.decode("ascii", "replace").replace("\r\n", "\n")
        screen = result.stderr.decode("ascii", "replace")
        upgraded = recorded(qv) == 4096 and stamp_at(qv, 4096)
        untouched = {p.name: p.read_bytes() for p in qv.iterdir()} == {
            k.lower(): v for k, v in scratch.sample.items()}
        argument = command.split(" ", 1)[1]
        if argument == "/?":
            ok = result.returncode == 0 and out == usage and untouched
        elif argument == "--version":
            ok = result.returncode == 0 and re.fullmatch(r"qvupgrade \d+\.\d+\.\d+\n", out) and untouched
        elif argument.startswith("-C "):
            ok = result.returncode == 0 and upgraded and "Done." in screen
        elif argument == "--check":
            ok = result.returncode == 1 and out.startswith("relocate ") and untouched
        elif argument == "--quiet":
            ok = result.returncode == 0 and upgraded and "..." not in screen and "\x1b" not in screen \
                and screen.replace("\r\n", "\n") == "Done.\n"
        else:
            ok = False
            fail(label, f"no check for the line {command}")
        if not ok:
            fail(label, f"{command}: exit {result.returncode}, output {out[:200]!r}, screen {screen[:200]!r}")


def windows_upgrade_bat(label, example, scratch, env, qv, program):
    fresh_qv(scratch, qv)
    work = scratch.root / "windows-bat"
    work.mkdir()
    (work / "upgrade.bat").write_bytes((example.text.replace("\n", "\r\n") + "\r\n").encode("ascii"))
    result = wine_batch(env, ["call upgrade.bat"], work)
    out = result.stdout.decode("ascii", "replace").replace("\r", "").strip().split("\n")
    if result.returncode != 0 or out[-1] != "C:\\QV is up to date":
        fail(label, f"exit {result.returncode}, it says {out!r}")
    if find_file(qv, "setup.qv") is not None or not stamp_at(qv, 4096):
        fail(label, "upgrade.bat did not upgrade C:\\QV")
    # A qv.exe without its tag: the check says corrupt (2), the batch file
    # goes to trouble and ends with 1, nothing changed.
    fresh_qv(scratch, qv)
    (qv / "qv.exe").write_bytes(scratch.sample["QV.EXE"].replace(b"***", b"*-*"))
    result = wine_batch(env, ["call upgrade.bat"], work)
    out = result.stdout.decode("ascii", "replace").replace("\r", "").strip().split("\n")
    if out[-1] != "C:\\QV could not be upgraded" or recorded(qv) != 1500:
        fail(label, f"after a corrupt qv.exe it says {out!r}, setup.qv records {recorded(qv)}")


def windows_wine(label, example, scratch, env, qv, program):
    folder = scratch.install(scratch.root / "wine-installation")
    script = substitute(example.text, {"/path/to/installation": str(folder),
                                       "/path/to/qvupgrade.exe": str(program)})
    result = subprocess.run(["/bin/sh", "-c", script], env=env, capture_output=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0 or recorded(folder) != 4096 or not stamp_at(folder, 4096):
        fail(label, f"exit {result.returncode}, SETUP.QV records {recorded(folder)}")


def main(argv):
    try:
        return run(argv)
    finally:
        # Whatever a check left, also after an error in the test itself.
        for scratch in glob.glob(os.path.join(tempfile.gettempdir(), f"qv-examples-{os.getpid()}-*")):
            shutil.rmtree(scratch, ignore_errors=True)


def run(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    mode, source = argv[0], pathlib.Path(argv[1]).resolve()
    # The programs by absolute paths: the examples change folders.
    argv = argv[:2] + [os.path.abspath(a) if os.path.sep in a else a for a in argv[2:]]
    if mode == "hosted":
        hosted(source, argv[2])
    elif mode == "dos":
        if not argv[3] or not shutil.which(argv[3]):
            skip("DOSBox is not installed")
        if not os.path.isfile(argv[2]):
            skip(f"{argv[2]} is not built (the dos preset builds it)")
        dos(source, argv[2], argv[3], argv[4])
    elif mode == "windows":
        if not shutil.which("wine"):
            skip("wine is not installed")
        if not os.path.isfile(argv[2]):
            skip(f"{argv[2]} is not built (the windows preset builds it)")
        windows(source, argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for note in SKIPPED:
        print(f"examples_test: not run here: {note}")
    if FAILURES:
        print(f"examples_test: {len(FAILURES)} failures", file=sys.stderr)
        return 1
    print(f"examples_test: passed: {', '.join(RAN)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
