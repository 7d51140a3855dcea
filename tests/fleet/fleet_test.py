#!/usr/bin/env python3
# The collection's module as an administrator meets it: ansible-playbook
# over an inventory of several hosts on this machine, each a folder of its
# own reached with the local connection, running the built tree tool;
# judged by the files and by the play's JSON callback.
#   fleet_test.py CASE SOURCE_DIR TOOL INSPECT MKFIXTURE
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
DAMAGE = 'page 1 at byte 520: entry 1 is longer than a page of its size may hold'


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def expect_eq(got, want, what):
    if got != want:
        raise Failure('%s: got %r, want %r' % (what, got, want))


class Fleet:
    def __init__(self, source, tool, inspect, mkfixture):
        self.source, self.tool, self.inspect, self.mkfixture = source, tool, inspect, mkfixture
        self.scratch = tempfile.mkdtemp(prefix='vesk-fleet.')
        self.examples = os.path.join(source, 'examples')
        self.env = dict(os.environ)
        home = self.dir('ansible')
        # The decoy is what a module that expanded $HOME or ~ would walk.
        self.decoy = self.dir('decoy')
        self.env.update(
            HOME=self.decoy,
            ANSIBLE_CONFIG=self.write('ansible.cfg', ''),
            ANSIBLE_HOME=home,
            ANSIBLE_LOCAL_TEMP=os.path.join(home, 'tmp'),
            ANSIBLE_REMOTE_TMP=os.path.join(home, 'remote'),
            ANSIBLE_COLLECTIONS_PATH=os.path.join(source, 'ansible'),
            ANSIBLE_COLLECTIONS_SCAN_SYS_PATH='false',
            ANSIBLE_CALLBACK_PLUGINS=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'callback'),
            ANSIBLE_STDOUT_CALLBACK='fleet_json',
            ANSIBLE_NOCOLOR='1',
            ANSIBLE_RETRY_FILES_ENABLED='false',
            ANSIBLE_DEPRECATION_WARNINGS='true',
            ANSIBLE_FORCE_COLOR='0')
        self.env.pop('VESK_HOME', None)
        self.make('decoy/x.vesk', 'f1-512.vesk')

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.scratch, name)

    def dir(self, name):
        os.makedirs(self.path(name), exist_ok=True)
        return self.path(name)

    def write(self, name, text):
        with open(self.path(name), 'w') as f:
            f.write(text)
        return self.path(name)

    # make NAME KIND: a database file, from a sample, damaged, or made with
    # duplicates out of order.
    def make(self, name, kind):
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if kind == 'damaged':
            # A format 1 file whose first data page breaks the format.
            with open(os.path.join(self.examples, 'f1-512.vesk'), 'rb') as f:
                b = bytearray(f.read())
            b[512 + 8 + 1] ^= 0x40
            with open(target, 'wb') as f:
                f.write(b)
        elif kind == 'bad_checksum':
            # A format 2 file whose first data page has a wrong checksum.
            with open(os.path.join(self.examples, 'f2-2048.vesk'), 'rb') as f:
                b = bytearray(f.read())
            b[2 * 2048 - 1] ^= 0x01
            with open(target, 'wb') as f:
                f.write(b)
        elif kind == 'unsorted':
            run([self.mkfixture, '-v', '1', '-p', '512', '-n', '60', '-d', '3', '-u', target])
        else:
            shutil.copyfile(os.path.join(self.examples, kind), target)
        return target

    # Every database file under the scratch folder, with what a file keeps:
    # bytes, inode and times.
    def state(self):
        files = {}
        for top, _, names in os.walk(self.scratch):
            if top.startswith(self.path('ansible')):
                continue
            for n in names:
                p = os.path.join(top, n)
                with open(p, 'rb') as f:
                    data = f.read()
                if not data.startswith(b'VESK'):
                    continue
                st = os.lstat(p)
                files[p] = (data, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_atime_ns)
        return files

    def format_of(self, name):
        # Its status says whether the file needs an upgrade.
        out = subprocess.run([self.inspect, '-j', self.path(name)], capture_output=True, text=True).stdout
        return json.loads(out.splitlines()[0])['format']

    def inventory(self, hosts):
        inv = {'all': {'hosts': {}, 'vars': {
            'ansible_connection': 'local',
            'ansible_python_interpreter': '{{ ansible_playbook_python }}',
            'vesk_tool': self.tool}}}
        for name, vars in hosts.items():
            inv['all']['hosts'][name] = vars
        return self.write('inventory.json', json.dumps(inv))

    # play HOSTS [FLAGS] [PLAY]: the JSON callback's report of a play over
    # HOSTS (name: host vars), each upgrading its vesk_paths.
    def play(self, hosts, flags=(), play=None, playbook=None):
        if playbook is None:
            task = {'vesk.upgrade.tree': {
                'paths': '{{ vesk_paths }}', 'executable': '{{ vesk_tool }}',
                'home': '{{ vesk_home | default(omit) }}',
                'jobs': '{{ vesk_jobs | default(omit) }}',
                'sorted': '{{ vesk_sorted | default(omit) }}',
                'no_locking': '{{ vesk_no_locking | default(omit) }}',
                'cross_devices': '{{ vesk_cross_devices | default(omit) }}',
                'verify': '{{ vesk_verify | default(omit) }}'}}
            body = {'hosts': 'all', 'gather_facts': False, 'tasks': [task]}
            body.update(play or {})
            playbook = self.write('play.yml', json.dumps([body]))
        p = subprocess.run(['ansible-playbook', '-i', self.inventory(hosts), *flags, playbook],
                           env=self.env, cwd=self.scratch, capture_output=True, text=True)
        expect(p.returncode in (0, 2),
               'ansible-playbook ended with %d:\n%s%s' % (p.returncode, p.stdout, p.stderr))
        report = json.loads(p.stdout)
        report['rc'] = p.returncode
        # Nothing to warn of: a bare yes for sorted is taken as it is meant.
        for host, r in results(report).items():
            expect(not r.get('warnings') and not r.get('deprecations'),
                   '%s warned: %r' % (host, r.get('warnings') or r.get('deprecations')))
        return report


def skip(name, why):
    print('fleet.%s: skipped: %s' % (name, why))
    sys.exit(SKIP)


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        raise Failure('%s ended with %d: %s' % (cmd, p.returncode, p.stderr))
    return p


# The task's result on each host of the play's only task.
def results(report):
    out = {}
    for play in report['plays']:
        for task in play['tasks']:
            out.update(task['hosts'])
    return out


def stats(report):
    return {h: (s['changed'], s['failures']) for h, s in report['stats'].items()}


def upgraded(result):
    return sorted(os.path.basename(u['path']) for u in result['upgraded'])


def check_unchanged(before, after, what):
    expect_eq(sorted(after), sorted(before), what + ': the database files')
    for p in before:
        expect(after[p] == before[p], '%s: %s changed (bytes, inode or times)' % (what, p))


# A fleet of three: files to upgrade, one of them beside a damaged file,
# and one already current.
def case_upgrade(f):
    f.make('alpha/shop/a.vesk', 'f1-512.vesk')
    f.make('alpha/shop/b.vesk', 'f2-2048.vesk')
    f.make('alpha/shop/c.vesk', 'f3-4096.vesk')
    f.make('beta/shop/a.vesk', 'f1-4096.vesk')
    bad = f.make('beta/shop/bad.vesk', 'damaged')
    f.make('gamma/shop/c.vesk', 'f3-4096.vesk')
    hosts = {h: {'vesk_paths': [f.path(h + '/shop')]} for h in ('alpha', 'beta', 'gamma')}
    refused = [{'path': bad, 'code': 'VESK_CORRUPT', 'error': 'database file is corrupt',
                'detail': DAMAGE}]

    before = f.state()
    plan = f.play(hosts, ['--check', '--diff'])
    check_unchanged(before, f.state(), 'check mode')
    # The recap counts no change on a host that failed; its result has it.
    expect_eq(stats(plan), {'alpha': (1, 0), 'beta': (0, 1), 'gamma': (0, 0)}, 'check mode recap')
    r = results(plan)
    expect_eq(r['beta']['changed'], True, 'check mode: beta changed')
    expect_eq(upgraded(r['alpha']), ['a.vesk', 'b.vesk'], 'check mode: alpha would upgrade')
    expect_eq(r['beta']['refused'], refused, 'check mode: beta refused')
    expect(r['beta'].get('failed') is True, 'check mode: beta did not fail')
    expect_eq(r['beta']['msg'], 'refused %s: database file is corrupt (%s)' % (bad, DAMAGE),
              'check mode: beta msg')
    expect_eq(r['gamma']['changed'], False, 'check mode: gamma changed')
    for h in hosts:
        expect_eq(r[h]['summary']['plan_only'], True, 'check mode: %s plan_only' % h)
    plan_diff = {h: r[h].get('diff') for h in hosts}
    expect_eq([(d['before_header'], d['before'], d['after']) for d in sorted(
        plan_diff['alpha'], key=lambda d: d['before_header'])],
        [(f.path('alpha/shop/a.vesk'), 'format 1\n', 'format 3, sorted duplicates\n'),
         (f.path('alpha/shop/b.vesk'), 'format 2\n', 'format 3, duplicates not sorted\n')],
        'check mode: alpha diff')

    done = f.play(hosts, ['--diff'])
    expect_eq(done['rc'], 2, 'the run: ansible-playbook status')
    expect_eq(stats(done), {'alpha': (1, 0), 'beta': (0, 1), 'gamma': (0, 0)}, 'the run recap')
    r = results(done)
    expect_eq(r['beta']['changed'], True, 'the run: beta changed')
    for name in ('alpha/shop/a.vesk', 'alpha/shop/b.vesk', 'beta/shop/a.vesk'):
        expect_eq(f.format_of(name), 3, 'the run: format of ' + name)
    after = f.state()
    for name in ('alpha/shop/c.vesk', 'beta/shop/bad.vesk', 'gamma/shop/c.vesk', 'decoy/x.vesk'):
        p = f.path(name)
        expect(after[p][:2] == before[p][:2], 'the run: %s was touched' % name)
    expect_eq(r['beta']['refused'], refused, 'the run: beta refused')
    expect_eq(upgraded(r['beta']), ['a.vesk'], 'the run: beta upgraded past the refusal')
    sizes = sum(len(before[f.path('alpha/shop/' + n)][0]) for n in ('a.vesk', 'b.vesk'))
    expect_eq(r['alpha']['summary']['upgraded'], {'files': 2, 'bytes': sizes},
              'the run: alpha summary')
    for h in hosts:
        expect_eq(r[h].get('diff'), plan_diff[h], 'the run: %s diff, against the plan' % h)

    before = f.state()
    again = f.play(hosts)
    expect_eq(stats(again), {'alpha': (0, 0), 'beta': (0, 1), 'gamma': (0, 0)}, 'second run recap')
    expect_eq(results(again)['beta']['refused'], refused, 'second run: beta refused')
    check_unchanged(before, f.state(), 'second run')


# serial and max_fail_percentage: a batch whose failed hosts pass the
# percentage stops the play before the next batch; one within it does not.
def case_batches(f):
    for limit, later_run in ((49, False), (50, True)):
        top = 'limit%d' % limit
        names = ['h1', 'h2', 'h3', 'h4']
        hosts = {}
        for h in names:
            f.make('%s/%s/a.vesk' % (top, h), 'f1-512.vesk')
            hosts['%s_%s' % (top, h)] = {'vesk_paths': [f.path('%s/%s' % (top, h))]}
        f.make(top + '/h1/bad.vesk', 'damaged')
        report = f.play(hosts, play={'serial': 2, 'max_fail_percentage': limit})
        what = 'max_fail_percentage %d' % limit
        ran = sorted(report['stats'])
        want = names if later_run else names[:2]
        expect_eq(ran, ['%s_%s' % (top, h) for h in want], what + ': hosts run')
        expect_eq(report['stats']['%s_h1' % top]['failures'], 1, what + ': h1 failures')
        for h in names:
            expect_eq(f.format_of('%s/%s/a.vesk' % (top, h)), 3 if h in want else 1,
                      '%s: format of %s/a.vesk' % (what, h))


# A leftover of an interrupted run that needs a person fails the host, its
# file upgraded all the same.
def case_leftovers(f):
    f.make('person/x.vesk', 'f1-512.vesk')
    f.write('person/.x.vesk.vesk-changed.abc123', 'kept')
    r = results(f.play({'person': {'vesk_paths': [f.path('person')]}}))['person']
    expect(r.get('failed') is True, 'a changed original did not fail the host: %r' % r)
    expect_eq(r['leftovers'], [{'path': f.path('person/x.vesk'), 'name': '.x.vesk.vesk-changed.abc123',
                                'kind': 'changed', 'size': 4}], 'the leftovers listed')
    expect_eq(r['msg'], 'leftover .x.vesk.vesk-changed.abc123 beside %s (changed) needs a person'
              % f.path('person/x.vesk'), 'the msg')
    expect(r['changed'] is True, 'the file beside the leftover was not upgraded')


# Another user's file under a leftover's name needs nobody.
def case_others_leftover(f):
    if os.geteuid() != 0:
        skip('others_leftover', 'giving a file to another user needs root')
    f.make('other/x.vesk', 'f1-512.vesk')
    os.chown(f.write('other/.x.vesk.vesk-changed.abc123', 'theirs'), 65534, 65534)
    r = results(f.play({'other': {'vesk_paths': [f.path('other')]}}))['other']
    expect(not r['failed'], "another user's leftover failed the host: %r" % r.get('msg'))
    expect_eq(r['leftovers'], [], "another user's leftover listed")
    expect(r['changed'] is True, 'the file beside it was not upgraded')


# The options reach the tool, and names reach it as they are (a folder named
# -n, $HOME or ~ is walked, not taken as an option or expanded); a run that
# the tool refuses, cannot start or ends by a signal fails, saying why.
def case_options(f):
    f.make('sorted_yes/u.vesk', 'unsorted')
    f.make('sorted_no/s.vesk', 'f1-dups-sorted.vesk')
    f.make('names/-n/a.vesk', 'f1-512.vesk')
    f.make('names/$HOME/a.vesk', 'f1-512.vesk')
    f.make('names/~/a.vesk', 'f1-512.vesk')
    locked = [f.make(h + '/a.vesk', 'f1-512.vesk') for h in ('locking', 'no_locking')]
    # The tool's whole run, then an end by a signal, as a run stopped midway
    # ends after writing what it did.
    f.make('signalled/a.vesk', 'f1-512.vesk')
    f.make('verify/a.vesk', 'bad_checksum')
    ended_by_sigterm = f.write('ended_by_sigterm', '#!/bin/sh\n"%s" "$@"\nkill -TERM $$\n' % f.tool)
    os.chmod(ended_by_sigterm, 0o755)
    hosts = {
        # A bare yes in YAML is a boolean.
        'sorted_yes': {'vesk_paths': [f.path('sorted_yes')], 'vesk_sorted': True},
        'sorted_no': {'vesk_paths': [f.path('sorted_no')], 'vesk_sorted': 'no'},
        'names': {'vesk_paths': ['-n', '$HOME', '~'], 'vesk_home': f.path('names')},
        'locking': {'vesk_paths': [locked[0]]},
        'no_locking': {'vesk_paths': [locked[1]], 'vesk_no_locking': True},
        'verify': {'vesk_paths': [f.path('verify')], 'vesk_verify': True},
        'bad_jobs': {'vesk_paths': [f.path('names')], 'vesk_jobs': 0},
        'signalled': {'vesk_paths': [f.path('signalled')], 'vesk_tool': ended_by_sigterm},
        'no_home': {'vesk_paths': ['shop'], 'vesk_home': f.path('nowhere')},
        'no_tool': {'vesk_paths': [f.path('names')], 'vesk_tool': f.path('nowhere/vesk_upgrade_tree')},
    }
    held = [open(p, 'rb') for p in locked]
    try:
        for h in held:
            fcntl.flock(h, fcntl.LOCK_EX)
        r = results(f.play(hosts))
    finally:
        for h in held:
            h.close()
    expect_eq([(x['code'], x['error']) for x in r['sorted_yes']['refused']],
              [('VESK_DUPS_UNSORTED', 'duplicate records are not in sorted order')],
              'sorted yes: refused')
    expect_eq([u['sorted_duplicates'] for u in r['sorted_no']['upgraded']], [False],
              'sorted no: a file whose duplicates are sorted upgraded plainly')
    expect_eq(sorted(u['path'] for u in r['names']['upgraded']),
              ['$HOME/a.vesk', '-n/a.vesk', '~/a.vesk'], 'names upgraded')
    expect_eq(f.format_of('decoy/x.vesk'), 1, 'the decoy at $HOME')
    expect_eq([x['code'] for x in r['locking']['refused']], ['VESK_LOCKED'], 'a locked file')
    expect_eq(upgraded(r['no_locking']), ['a.vesk'], 'a locked file with no_locking')
    expect_eq([(x['code'], x['detail']) for x in r['verify']['refused']],
              [('VESK_CORRUPT', 'page 1 at byte 2056: its checksum is wrong')], 'verify: refused')
    expect_eq(f.format_of('verify/a.vesk'), 2, 'verify: the damaged file')
    expect(r['bad_jobs'].get('failed') is True, 'jobs 0 did not fail')
    expect('refused its arguments' in r['bad_jobs']['msg'] and '-j' in r['bad_jobs']['msg'],
           'jobs 0: msg %r' % r['bad_jobs']['msg'])
    expect(r['signalled']['failed'] is True, 'a run ended by a signal did not fail')
    expect_eq(r['signalled']['msg'], '%s was ended by SIGTERM' % ended_by_sigterm, 'signalled: msg')
    expect_eq((r['signalled']['changed'], upgraded(r['signalled'])), (True, ['a.vesk']),
              'signalled: what it did')
    # A run that stops before any file (no environment) says why.
    expect(r['no_home'].get('failed') is True, 'a home that is not there did not fail')
    expect_eq(r['no_home']['msg'], '%s failed (exit status 1): vesk_upgrade_tree: open: No such file or '
              'directory (home %s); it wrote no summary' % (f.tool, f.path('nowhere')), 'no home: msg')
    expect(r['no_tool'].get('failed') is True and not r['no_tool'].get('changed'),
           'a missing tool did not fail')


# Another file system mounted inside a folder is passed over (the tool's
# skipped), and entered with cross_devices.
def case_mounts(f):
    if os.geteuid() != 0:
        skip('mounts', 'mounting a file system needs root')
    mounted = []
    try:
        for h in ('kept_out', 'entered'):
            f.make(h + '/shop/a.vesk', 'f1-512.vesk')
            point = f.dir(h + '/shop/other')
            p = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'vesk-fleet-%d' % os.getpid(), point],
                               capture_output=True, text=True)
            if p.returncode != 0:
                skip('mounts', 'the machine refuses a tmpfs: ' + p.stderr.strip())
            mounted.append(point)
            f.make(h + '/shop/other/b.vesk', 'f1-512.vesk')
        report = f.play({'kept_out': {'vesk_paths': [f.path('kept_out/shop')]},
                            'entered': {'vesk_paths': [f.path('entered/shop')], 'vesk_cross_devices': True}})
        # A result that said skipped would be taken by Ansible as a task skipped.
        expect_eq(stats(report), {'kept_out': (1, 0), 'entered': (1, 0)}, 'the recap')
        r = results(report)
        expect_eq((upgraded(r['kept_out']), r['kept_out']['passed_over']),
                  (['a.vesk'], [{'path': f.path('kept_out/shop/other'),
                                 'reason': 'mount point of another file system, not entered'}]),
                  'without cross_devices')
        expect(not r['kept_out']['failed'], 'a mount point passed over failed the host')
        expect_eq(f.format_of('kept_out/shop/other/b.vesk'), 1, 'the file past the mount point')
        expect_eq((upgraded(r['entered']), r['entered']['passed_over']), (['a.vesk', 'b.vesk'], []),
                  'with cross_devices')
    finally:
        for point in mounted:
            subprocess.run(['umount', point])


def case_doc(f):
    p = subprocess.run(['ansible-doc', 'vesk.upgrade.tree'], env=f.env, capture_output=True, text=True)
    expect_eq((p.returncode, p.stderr), (0, ''), 'ansible-doc: status and standard error')
    for word in ('paths', 'jobs', 'sorted', 'home', 'cross_devices', 'verify', 'drop_hidden_attributes',
                 'no_locking', 'executable', 'EXAMPLES', 'RETURN VALUES', 'refused'):
        expect(word in p.stdout, 'ansible-doc does not show ' + word)
    doc = json.loads(run(['ansible-doc', '--json', 'vesk.upgrade.tree'], env=f.env).stdout)
    doc = doc['vesk.upgrade.tree']
    # The options documented are those the module takes, with the same
    # types, defaults and choices.
    taken = json.loads(run([interpreter(f), '-c', OPTIONS_TAKEN, module_path(f)], env=f.env).stdout)
    documented = {k: {x: v[x] for x in ('type', 'elements', 'default', 'choices', 'required') if x in v}
                  for k, v in doc['doc']['options'].items()}
    for v in documented.values():
        v.setdefault('required', False)
    expect_eq(documented, taken, 'the options documented against those the module takes')


OPTIONS_TAKEN = '''
import importlib.util, json, sys
where = importlib.util.spec_from_file_location('tree', sys.argv[1])
m = importlib.util.module_from_spec(where)
where.loader.exec_module(m)
taken = {k: dict(v) for k, v in m.ARGUMENT_SPEC.items()}
for v in taken.values():
    v.setdefault('required', False)
print(json.dumps(taken))
'''


def module_path(f):
    return os.path.join(f.source, 'ansible/ansible_collections/vesk/upgrade/plugins/modules/tree.py')


# The Python ansible-playbook runs on, which has ansible's own modules.
def interpreter(f):
    out = run(['ansible-playbook', '--version'], env=f.env).stdout
    for line in out.splitlines():
        if line.strip().startswith('python version'):
            return line.rstrip().rsplit('(', 1)[1].rstrip(')')
    raise Failure('ansible-playbook --version names no python')


# The README's playbook as it stands, over an inventory that gives each host
# its vesk_folders, with the tool on PATH as an install has it; the
# collection installed as the README says.
def case_readme(f):
    with open(os.path.join(f.source, 'README.md')) as r:
        text = r.read()
    section = text.split('\n## Upgrade a fleet\n', 1)
    expect(len(section) == 2, 'no "Upgrade a fleet" section in README.md')
    section = section[1].split('\n## ', 1)[0]
    blocks = section.split('```yaml\n')
    expect(len(blocks) == 2, 'the section has not one yaml block')
    playbook = f.write('upgrade.yml', blocks[1].split('```', 1)[0])
    install = [line.strip()[2:] for line in section.splitlines()
               if line.strip().startswith('$ ansible-galaxy collection install')]
    expect_eq(len(install), 1, 'the install command in the section')
    collections = f.dir('collections')
    cmd = install[0].split() + ['-p', collections]
    run(cmd, env=f.env, cwd=f.source)
    f.env['ANSIBLE_COLLECTIONS_PATH'] = collections
    f.env['PATH'] = os.path.dirname(f.tool) + os.pathsep + f.env['PATH']

    f.make('one/srv/shop/a.vesk', 'f1-512.vesk')
    f.make('one/var/lib/orders/b.vesk', 'f2-2048.vesk')
    f.make('two/srv/shop/a.vesk', 'f1-4096.vesk')
    bad = f.make('two/srv/shop/bad.vesk', 'damaged')
    hosts = {'one': {'vesk_folders': [f.path('one/srv/shop'), f.path('one/var/lib/orders')]},
             'two': {'vesk_folders': [f.path('two/srv/shop')]}}
    before = f.state()
    plan = f.play(hosts, ['--check', '--diff'], playbook=playbook)
    check_unchanged(before, f.state(), 'the README playbook in check mode')
    expect_eq(stats(plan), {'one': (1, 0), 'two': (0, 1)}, 'check mode recap')
    done = f.play(hosts, playbook=playbook)
    expect_eq(stats(done), {'one': (1, 0), 'two': (0, 1)}, 'the run recap')
    expect_eq([x['path'] for x in results(done)['two']['refused']], [bad], 'two: refused')
    for name in ('one/srv/shop/a.vesk', 'one/var/lib/orders/b.vesk', 'two/srv/shop/a.vesk'):
        expect_eq(f.format_of(name), 3, 'format of ' + name)


CASES = {'upgrade': case_upgrade, 'batches': case_batches, 'leftovers': case_leftovers,
         'others_leftover': case_others_leftover, 'mounts': case_mounts,
         'options': case_options, 'doc': case_doc, 'readme': case_readme}


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in CASES:
        sys.exit('usage: fleet_test.py %s SOURCE_DIR TOOL INSPECT MKFIXTURE' % '|'.join(CASES))
    name = sys.argv[1]
    for program in ('ansible-playbook', 'ansible-doc', 'ansible-galaxy'):
        if shutil.which(program) is None:
            skip(name, '%s is not installed (Debian package ansible-core)' % program)
    f = Fleet(*sys.argv[2:])
    try:
        CASES[name](f)
    except Failure as e:
        sys.exit('fleet.%s: %s' % (name, e))
    finally:
        f.close()


if __name__ == '__main__':
    main()
