# The play's report as one JSON document on standard output: each task's
# result on each host, and the recap's numbers, for the fleet tests to read.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
name: fleet_json
type: stdout
short_description: each task's result on each host and the recap, as JSON
description: For the fleet tests, which read what a play did.
'''

import json

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'stdout'
    CALLBACK_NAME = 'fleet_json'

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append({'play': play.get_name(), 'tasks': []})

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]['tasks'].append({'task': task.get_name(), 'hosts': {}})

    # The result as the task gave it, and whether Ansible took it as failed.
    def record(self, result, failed):
        self.plays[-1]['tasks'][-1]['hosts'][result._host.get_name()] = dict(result._result, failed=failed)

    def v2_runner_on_ok(self, result):
        self.record(result, False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.record(result, True)

    def v2_runner_on_skipped(self, result):
        self.record(result, False)

    def v2_playbook_on_stats(self, stats):
        hosts = sorted(stats.processed)
        self._display.display(json.dumps({
            'plays': self.plays,
            'stats': {h: stats.summarize(h) for h in hosts}}, default=str))
