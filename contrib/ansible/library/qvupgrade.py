#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 qvupgrade. MIT License: see LICENSE at the top of the source tree.

# Brings one QV installation up to date with qvupgrade: asks "qvupgrade
# --check", runs "qvupgrade --quiet" while the check says a run would change
# files, and reports changed, ok or failed as Ansible users expect.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: qvupgrade
short_description: Bring a QV installation up to date with qvupgrade
description:
  - Runs C(qvupgrade --check -C PATH) to learn what a run of the program would do in the
    installation's directory I(path), and runs C(qvupgrade --quiet -C PATH) while that check
    says a run would change files.
  - A relocation takes two runs (the first writes the stamp behind the tag and records its
    position in C(setup.qv), the second erases C(setup.qv)), so the module checks again after
    every run and stops when the check answers C(none). An installation that still wants a run
    after four runs is a failure, not a loop.
  - The task is C(ok) when the first check answers C(none) (exit status 0), C(changed) when
    the installation needed runs and reached C(none). It fails with the check's line as its
    message when a check ends with any other status (2 for C(unusable), C(not-found),
    C(corrupt) or C(error); 77 for a refusal, where another user can change the folder or a
    file; 66 for a directory that cannot be entered), and with the run's report when a run
    ends with a status other than 0.
  - The check's line is the first line of its standard output, or of its standard error when
    it printed nothing on standard output (a refusal, a directory that cannot be entered).
  - In check mode only the first check runs, and nothing is written.
  - With C(--diff), the stamp position that C(setup.qv) records (the 32-bit number at bytes
    124 to 127, least significant byte first; the file's name is matched ignoring case) is
    shown before the task and when it is done.
author:
  - The qvupgrade developers (!UNKNOWN)
requirements:
  - The hosted C(qvupgrade) program with C(--check), C(--quiet) and C(-C), on the managed
    host.
options:
  path:
    description:
      - The installation's directory, which holds C(qv.exe) and C(setup.qv) (their names in
        any case).
      - It is handed to the program as C(-C PATH); the program refuses (exit status 77) a
        folder or file that another user can change.
    type: path
    required: true
  binary:
    description:
      - The program to run, a name looked up on the C(PATH) of the managed host (and in
        C(/sbin), C(/usr/sbin) and C(/usr/local/sbin)) or an absolute path.
    type: str
    default: qvupgrade
attributes:
  check_mode:
    support: full
    description: Only the first check runs; C(changed) says whether a run would change files.
  diff_mode:
    support: full
    description: Shows the stamp position that C(setup.qv) records, before and after.
notes:
  - The task never writes a file itself; every change is the program's.
  - A run that ends with status 0 may still have done no work (C(QV.EXE not found!) and
    C(QV.EXE is corrupt!) end with 0); the check after each run is what tells.
  - The manual page qvupgrade(1) lists the check's words and every exit status.
'''

EXAMPLES = r'''
- name: Bring the installation in /opt/qv up to date
  qvupgrade:
    path: /opt/qv

- name: Bring every installation up to date, with a program outside the PATH
  qvupgrade:
    path: "{{ item }}"
    binary: /usr/local/bin/qvupgrade
  loop:
    - /srv/qv/a
    - /srv/qv/b
  register: upgrade

- name: Name the installations that needed a relocation
  ansible.builtin.debug:
    msg: "{{ item.item }}: {{ item.outcome }}, {{ item.runs }} runs"
  loop: "{{ upgrade.results }}"
  when: item.outcome == 'relocate'

- name: Only ask what would be done (check mode), and go on where it fails
  qvupgrade:
    path: /opt/qv
  check_mode: true
  register: ask
  ignore_errors: true
'''

RETURN = r'''
outcome:
  description:
    - The first word of the first check's standard output, before the task did anything;
      C(relocate) or C(erase) (a run would change files), C(none) (nothing to do), or a word
      of a check that fails, such as C(unusable), C(not-found), C(corrupt) or C(error).
    - Empty when the check printed nothing on standard output, as a refusal (exit status 77)
      or a directory that cannot be entered (66) does.
  returned: always
  type: str
  sample: relocate
final:
  description:
    - The first word of the last check's standard output; C(none) when the task succeeds and
      is not in check mode. In check mode the same as I(outcome).
  returned: always
  type: str
  sample: none
runs:
  description: How many times C(qvupgrade --quiet) ran; 0 in check mode and when nothing was to do.
  returned: always
  type: int
  sample: 2
rc:
  description:
    - The exit status of the last check (0 when the task succeeds), or of the run that failed.
    - Left out in check mode when a run would change files (the check's 1), since Ansible
      takes a result with an rc other than 0 for a failure.
  returned: unless a run would change files in check mode
  type: int
  sample: 0
stdout:
  description: The check's lines, one for each check made, joined by newlines.
  returned: always
  type: str
  sample: "erase the stamp \"QV 1.11\" is in place at 4096 in qv.exe: a run erases setup.qv\nnone no setup.qv here: nothing to upgrade"
stdout_lines:
  description: The check's lines, one for each check made, in order.
  returned: always
  type: list
  elements: str
  sample:
    - 'relocate the 7 bytes at 1500 in qv.exe are not the stamp "QV 1.11"; the first tag "***" ends at 4096: a run writes the stamp there and records 4096 in setup.qv'
    - 'erase the stamp "QV 1.11" is in place at 4096 in qv.exe: a run erases setup.qv'
    - 'none no setup.qv here: nothing to upgrade'
stderr:
  description: The standard error of the last check (the line of a refusal, for instance).
  returned: always
  type: str
  sample: "qvupgrade: not run: /srv/inst is writable by other users; make it writable only by its owner: chmod go-w /srv/inst"
run_stdout:
  description: The standard output of the run that ended with a status other than 0 (its run-time error report).
  returned: when a run fails
  type: str
  sample: "Runtime error 101 at 0002:0030."
run_stderr:
  description: The standard error of the run that failed (its messages).
  returned: when a run fails
  type: str
  sample: ""
'''

import os
import stat

from ansible.module_utils.basic import AnsibleModule

# A relocation takes two runs; a few more allow for another program's change
# between them. An installation that still wants a run after these is stuck.
MAX_RUNS = 4

# The setup file's name, matched ignoring case, and where its record keeps
# the stamp position: 32 bits, least significant byte first.
SETUP_FILE_NAME = 'setup.qv'
STAMP_POS_OFFSET = 124
STAMP_POS_WIDTH = 4


def first_line(text):
    """The first line of `text` that is not blank, without its line end."""
    for line in text.splitlines():
        if line.strip():
            return line.rstrip('\r')
    return ''


def check(module, program, path):
    """Runs the program's check in `path`: (status, line, word, stdout, stderr)."""
    rc, out, err = module.run_command([program, '--check', '-C', path])
    line = first_line(out)
    word = line.split(None, 1)[0] if line else ''
    if not line:
        line = first_line(err)
    return rc, line, word, out, err


def setup_state(path):
    """What setup.qv in `path` records, as text for --diff: its name and the stamp
    position, or that there is none. Opens nothing but a plain file, and never
    waits on one."""
    try:
        names = sorted(n for n in os.listdir(path) if n.lower() == SETUP_FILE_NAME)
    except OSError as e:
        return 'directory: cannot be listed (%s)\n' % e.strerror
    if not names:
        return 'setup.qv: none\n'
    name = names[0]
    try:
        fd = os.open(os.path.join(path, name), os.O_RDONLY | os.O_NONBLOCK | getattr(os, 'O_NOFOLLOW', 0))
    except OSError as e:
        return 'setup.qv: %s, cannot be opened (%s)\n' % (name, e.strerror)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return 'setup.qv: %s, not a plain file\n' % name
        os.lseek(fd, STAMP_POS_OFFSET, os.SEEK_SET)
        data = os.read(fd, STAMP_POS_WIDTH)
    except OSError as e:
        return 'setup.qv: %s, cannot be read (%s)\n' % (name, e.strerror)
    finally:
        os.close(fd)
    if len(data) < STAMP_POS_WIDTH:
        return 'setup.qv: %s\nstamp position: none (the file ends before byte %d)\n' % (
            name, STAMP_POS_OFFSET + STAMP_POS_WIDTH)
    position = int.from_bytes(data, 'little', signed=True)
    return 'setup.qv: %s\nstamp position: %d\n' % (name, position)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='path', required=True),
            binary=dict(type='str', default='qvupgrade'),
        ),
        supports_check_mode=True,
    )
    path = module.params['path']
    program = module.get_bin_path(module.params['binary'], required=True)

    before = setup_state(path) if module._diff else None

    rc, line, outcome, out, err = check(module, program, path)
    lines = [line]
    result = dict(changed=False, outcome=outcome, final=outcome, runs=0, rc=rc,
                  stdout=line, stdout_lines=lines, stderr=err)

    if rc == 0:
        module.exit_json(**result)
    if rc != 1:
        module.fail_json(msg=line or '%s --check ended with exit status %d and said nothing' % (program, rc),
                         **result)
    if module.check_mode:
        # Ansible takes a result with an rc other than 0 for a failure; the
        # check's 1 is the answer "changed" here.
        del result['rc']
        result['changed'] = True
        if before is not None:
            result['diff'] = dict(before=before, after='setup.qv: none\n',
                                  before_header='%s, now' % path,
                                  after_header='%s, when upgraded' % path)
        module.exit_json(**result)

    runs = 0
    word = outcome
    while rc == 1:
        if runs == MAX_RUNS:
            result.update(changed=True, final=word, runs=runs, rc=rc,
                          stdout='\n'.join(lines), stdout_lines=lines, stderr=err)
            module.fail_json(msg='%s (still so after %d runs of %s --quiet)' % (line, runs, program), **result)
        run_rc, run_out, run_err = module.run_command([program, '--quiet', '-C', path])
        runs += 1
        if run_rc != 0:
            report = first_line(run_out) or first_line(run_err) or \
                '%s --quiet -C %s ended with exit status %d' % (program, path, run_rc)
            result.update(changed=True, final=word, runs=runs, rc=run_rc,
                          stdout='\n'.join(lines), stdout_lines=lines, stderr=err,
                          run_stdout=run_out, run_stderr=run_err)
            module.fail_json(msg=report, **result)
        rc, line, word, out, err = check(module, program, path)
        lines.append(line)

    result.update(changed=True, final=word, runs=runs, rc=rc,
                  stdout='\n'.join(lines), stdout_lines=lines, stderr=err)
    if rc != 0:
        module.fail_json(msg=line or '%s --check ended with exit status %d and said nothing' % (program, rc),
                         **result)
    if before is not None:
        result['diff'] = dict(before=before, after=setup_state(path),
                              before_header='%s, before' % path, after_header='%s, after' % path)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
