#!/usr/bin/python
# Copyright (c) 2026 the vesk developers
# SPDX-License-Identifier: MIT
#
# Runs vesk_upgrade_tree --json on a host and gives Ansible its report: a
# task changed only where a file was (or, in check mode, would be)
# upgraded, and failed where a file was refused or a leftover needs a
# person.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: tree
short_description: Upgrade every vesk database file under folders to the current format
description:
  - Runs C(vesk_upgrade_tree --json) on the host over I(paths), and reports what became of each
    database file. Each file is upgraded in place as C(vesk_upgrade) upgrades it, never lost; a
    file that cannot be upgraded stays as it was, and the run goes on past it.
  - The task is C(changed) only where a file was upgraded (in check mode, would be), and
    C(failed) where a file or folder was refused, or where an interrupted run left a file that
    needs a person (a changed original, a leftover of unknown kind). The files refused and the
    leftovers are listed in the result, with the library's reasons.
  - In check mode the tool runs with C(-n), which asks the library what each upgrade would do
    and changes no database file (making and removing the probe beside each file changes its
    folder's modification time).
  - With C(--diff), each file upgraded (or to be) shows its format before and after.
  - The arguments are handed to the tool as a list, never through a shell, with C(--) before
    the paths.
version_added: "1.0.0"
author: the vesk developers
options:
  paths:
    description:
      - The folders to walk and the files to upgrade, as the tool takes them. A folder, or a
        symbolic link to one, is walked; anything else is taken as a database file.
      - Relative paths are taken against I(home) (else C($VESK_HOME), else the module's working
        directory). They are passed as they are, without expanding C(~) or variables.
    type: list
    elements: str
    required: true
  jobs:
    description:
      - How many files are upgraded at once (1 to 256), the tool's C(-j). Each file in hand takes
        about 2 MiB of buffers.
      - The tool's default (8) where not given.
    type: int
  sorted:
    description:
      - Whether format 1 files are upgraded with sorted duplicates, the tool's C(--sorted).
      - C(auto) where they are sorted and plainly where not; C(yes) always, refusing a file whose
        duplicates are not sorted; C(no) never.
    type: str
    choices: [auto, 'yes', 'no']
    default: auto
  home:
    description:
      - Take relative paths against this folder, where the environment is opened, the tool's
        C(-h).
    type: str
  cross_devices:
    description:
      - Enter the other file systems mounted inside the folders walked, the tool's
        C(--cross-devices). Without it they are listed in I(passed_over).
    type: bool
    default: false
  verify:
    description:
      - Check every page of each file first, as C(vesk_inspect -c) checks it, the tool's
        C(--verify). A damaged file is refused as it is, with the page named; in check mode the
        plan says so.
      - Without it, an upgrade reads and checks what it rewrites (a format 1 file's data pages)
        and carries the pages of a format 2 file as they are, checksums and all.
    type: bool
    default: false
  drop_hidden_attributes:
    description:
      - Upgrade files on a file system that hides what they may carry (sshfs), accepting its loss,
        the tool's C(--drop-hidden-attributes). Without it such files are refused before anything
        is written.
    type: bool
    default: false
  no_locking:
    description:
      - No file locking, the tool's C(-N). A file another process holds locked is upgraded all the
        same; one held open for writing is still refused. Use it only when nothing else can be
        using the files.
    type: bool
    default: false
  executable:
    description:
      - The C(vesk_upgrade_tree) to run, a path or a name looked up on the host's C(PATH).
    type: str
    default: vesk_upgrade_tree
attributes:
  check_mode:
    support: full
    description: Runs the tool's plan (C(-n)), which changes no database file.
  diff_mode:
    support: full
    description: Shows each file's format before and after its upgrade.
notes:
  - A task that failed has upgraded what it could on that host; only the files listed in
    I(refused) and I(leftovers) stayed as they were or need a look.
  - Use C(serial) and C(max_fail_percentage) on the play to stop a fleet's upgrade at the first
    batch with a refusal.
  - The tool's manual page, vesk_upgrade_tree(1), tells each outcome, reason and leftover.
'''

EXAMPLES = r'''
- name: Plan first (run with --check --diff), then upgrade the shop's files
  vesk.upgrade.tree:
    paths:
      - /srv/shop
    jobs: 4

- name: Only files whose duplicates are sorted, relative to /srv
  vesk.upgrade.tree:
    paths: [shop/2019, shop/2024]
    home: /srv
    sorted: 'yes'

- name: A tree tool outside PATH, the report kept for later tasks
  vesk.upgrade.tree:
    paths: "{{ vesk_folders }}"
    executable: /opt/vesk/bin/vesk_upgrade_tree
  register: vesk
'''

RETURN = r'''
upgraded:
  description: The files upgraded (in check mode, that would be), in the order of their paths, as are the other lists.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The file's path as the walk named it.
      type: str
    from_format:
      description: The format it had.
      type: int
    format:
      description: The format it has after the upgrade (in check mode, the format it has now).
      type: int
    sorted_duplicates:
      description: Whether the new file records its duplicates as sorted.
      type: bool
  sample: [{"path": "/srv/shop/2019/orders.vesk", "from_format": 1, "format": 3, "sorted_duplicates": true}]
refused:
  description: The files and folders refused, each as it stayed.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The path as the walk named it.
      type: str
    code:
      description: The code's name (VESK_LOCKED, VESK_CORRUPT, EACCES, ...).
      type: str
    error:
      description: The library's text for the code.
      type: str
    detail:
      description: What the upgrade (or the walk) was doing, and on what, where the library says.
      type: str
  sample: [{"path": "/srv/shop/2024/stock.vesk", "code": "VESK_LOCKED",
            "error": "database file is in use by another process", "detail": "locked by process 4711"}]
leftovers:
  description:
    - The files an interrupted run left that need a person (a changed original, which holds a
      writer's data found nowhere else, or a leftover of unknown kind), each with its database
      file. Redundant leftovers, which the next upgrade removes, and other users' files are not
      listed.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The database file beside which it lies.
      type: str
    name:
      description: Its name in that file's folder.
      type: str
    kind:
      description: C(changed) or C(unknown).
      type: str
    size:
      description: Its size in bytes.
      type: int
passed_over:
  description:
    - What the walk passed over (symbolic links, other file systems' mount points), the tool's
      C(skipped). Not named so here, since Ansible takes a result's C(skipped) as the task's.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The path as the walk named it.
      type: str
    reason:
      description: Why it was passed over.
      type: str
summary:
  description: The tool's summary, each outcome with its files and their bytes, the seconds the run
    took, and whether it was the plan only (check mode).
  returned: when the tool ran to its end
  type: dict
  sample: {"upgraded": {"files": 12, "bytes": 196608}, "current": {"files": 3, "bytes": 49152},
           "refused": {"files": 1, "bytes": 16384}, "skipped": {"files": 2, "bytes": 0},
           "seconds": 1.042, "plan_only": false}
files:
  description: The tool's object for each file, as its manual page describes them, in the order of their paths.
  returned: always
  type: list
  elements: dict
cmd:
  description: The command run.
  returned: always
  type: list
  elements: str
rc:
  description: The tool's exit status.
  returned: when the tool ran
  type: int
stderr:
  description: What the tool wrote on standard error.
  returned: when the tool ran
  type: str
'''

import json
import os
import signal

from ansible.module_utils.basic import AnsibleModule

# What an upgrade writes (VESK_CURRENT_FORMAT): the plan gives only the
# format a file has now.
CURRENT_FORMAT = 3

ARGUMENT_SPEC = dict(
    paths=dict(type='list', elements='str', required=True),
    jobs=dict(type='int'),
    sorted=dict(type='str', choices=['auto', 'yes', 'no'], default='auto'),
    home=dict(type='str'),
    cross_devices=dict(type='bool', default=False),
    verify=dict(type='bool', default=False),
    drop_hidden_attributes=dict(type='bool', default=False),
    no_locking=dict(type='bool', default=False),
    executable=dict(type='str', default='vesk_upgrade_tree'),
)


def command(module, executable):
    p = module.params
    cmd = [executable, '--json']
    if module.check_mode:
        cmd.append('-n')
    if p['no_locking']:
        cmd.append('-N')
    if p['home'] is not None:
        cmd += ['-h', p['home']]
    if p['jobs'] is not None:
        cmd += ['-j', str(p['jobs'])]
    cmd.append('--sorted=' + p['sorted'])
    if p['cross_devices']:
        cmd.append('--cross-devices')
    if p['verify']:
        cmd.append('--verify')
    if p['drop_hidden_attributes']:
        cmd.append('--drop-hidden-attributes')
    return cmd + ['--'] + p['paths']


def needs_person(leftover):
    # Another user's file is of kind unknown too, but needs nobody.
    return leftover.get('kind') in ('changed', 'unknown') and 'owner' not in leftover


def read_report(stdout):
    files, summary = [], None
    for line in stdout.splitlines():
        if not line.strip():
            continue
        obj = json.loads(line)
        if 'summary' in obj:
            summary = obj['summary']
        else:
            files.append(obj)
    return files, summary


# As the tool's own line says it.
def described(entry):
    text = 'refused %s: %s' % (entry['path'], entry['error'])
    if entry['detail']:
        text += ' (%s)' % entry['detail']
    return text


def sorted_words(flag):
    return 'sorted duplicates' if flag else 'duplicates not sorted'


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    executable = module.params['executable']
    if os.sep not in executable:
        executable = module.get_bin_path(executable, required=True)
    cmd = command(module, executable)
    result = dict(changed=False, cmd=cmd, files=[], upgraded=[], refused=[], leftovers=[], passed_over=[])

    # The paths as given, no ~ or variable expanded; bytes back, so that a
    # message that is not UTF-8 still reaches the user.
    rc, out, err = module.run_command(cmd, expand_user_and_vars=False, encoding=None)
    stderr = err.decode('utf-8', 'replace')
    result.update(rc=rc, stderr=stderr)
    if rc == 2:
        module.fail_json(msg='%s refused its arguments: %s' % (executable, stderr.strip()), **result)
    # A run ended by a signal has written what it did before it stopped.
    try:
        files, summary = read_report(out.decode('utf-8'))
    except ValueError as e:
        module.fail_json(msg='%s wrote a report that is not JSON lines: %s' % (executable, e), **result)

    # In the order of their paths, not the order the jobs finished in, so
    # that two runs over the same files give the same result.
    files.sort(key=lambda f: f.get('file', ''))
    result['files'] = files
    for f in files:
        path = f.get('file')
        outcome = f.get('outcome')
        if outcome == 'upgraded':
            after = CURRENT_FORMAT if module.check_mode else f.get('format')
            result['upgraded'].append(dict(path=path, from_format=f.get('from_format'),
                                           format=after, sorted_duplicates=f.get('sorted_duplicates')))
        elif outcome == 'refused':
            result['refused'].append(dict(path=path, code=f.get('code'), error=f.get('error'),
                                          detail=f.get('detail', '')))
        elif outcome == 'skipped':
            result['passed_over'].append(dict(path=path, reason=f.get('reason')))
        for left in f.get('leftovers', []):
            if needs_person(left):
                result['leftovers'].append(dict(path=path, name=left.get('name'), kind=left.get('kind'),
                                                size=left.get('size')))
    if summary is not None:
        result['summary'] = summary
    result['changed'] = bool(result['upgraded'])
    if module._diff:
        result['diff'] = [dict(before_header=u['path'], after_header=u['path'],
                               before='format %s\n' % u['from_format'],
                               after='format %s, %s\n' % (u['format'], sorted_words(u['sorted_duplicates'])))
                          for u in result['upgraded']]

    if rc < 0:
        try:
            name = signal.Signals(-rc).name
        except ValueError:
            name = 'signal %d' % -rc
        module.fail_json(msg='%s was ended by %s' % (executable, name), **result)
    problems = [described(r) for r in result['refused']]
    problems += ['leftover %s beside %s (%s) needs a person' % (l['name'], l['path'], l['kind'])
                 for l in result['leftovers']]
    if problems:
        module.fail_json(msg='; '.join(problems), **result)
    if rc != 0 or summary is None:
        msg = '%s failed (exit status %d)' % (executable, rc)
        if stderr.strip():
            msg += ': ' + stderr.strip()
        if summary is None:
            msg += '; it wrote no summary'
        module.fail_json(msg=msg, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
