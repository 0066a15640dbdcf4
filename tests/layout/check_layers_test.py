"""scripts/check-layers on small trees: a clean one passes, each planted fault
fails with a line naming it.

Usage: check_layers_test.py
"""
import unittest

from planted_tree import assert_outcome, run_check


# foundation <- store, mailq <- smtp <- policy <- daemon, each library linking what it includes.
CLEAN = {
    "foundation/CMakeLists.txt": "ks_library(foundation)\n",
    "foundation/zx/log.hpp": "#pragma once\n",
    "store/CMakeLists.txt": "ks_library(store)\ntarget_link_libraries(ks_store PUBLIC ks_foundation)\n",
    "store/store.hpp": '#include "foundation/zx/log.hpp"\n',
    "mailq/CMakeLists.txt": "ks_library(mailq)\n",
    "mailq/mailq.cmake": "target_link_libraries(ks_mailq PUBLIC ks_foundation)\n",
    "mailq/entry.hpp": '#include "foundation/zx/log.hpp"\n',
    "smtp/CMakeLists.txt": "ks_library(smtp)\n",
    "smtp/pipeline/pipeline.cmake": "target_link_libraries(ks_smtp PUBLIC\n  ks_mailq Boost::headers)\n",
    "smtp/pipeline/task.hpp": '#include "mailq/entry.hpp"\n#include "smtp/pipeline/job.hpp"\n',
    "policy/CMakeLists.txt": "ks_library(policy)\ntarget_link_libraries(ks_policy PUBLIC ks_smtp)\n",
    "policy/driver.cpp": '#include "smtp/pipeline/task.hpp"\n#include "foundation/zx/log.hpp"\n',
    "daemon/CMakeLists.txt": "ks_library(daemon)\ntarget_link_libraries(ks_daemon PUBLIC ks_policy ks_store)\n",
    "daemon/smtp.hpp": '#include "policy/driver.hpp"\n#include "store/store.hpp"\n',
    "tests/smtp/task_test.cpp": '#include "daemon/smtp.hpp"\n',
}

# name, files to add or change, text that a fault line must hold (None: passes)
CASES = [
    ("clean tree", {}, None),
    ("foundation includes a daemon header", {"foundation/zx/log.cpp": '#include "daemon/smtp.hpp"\n'},
     'foundation/zx/log.cpp:1: upward include of "daemon/smtp.hpp"'),
    ("subsystem includes a policy header", {"mailq/queue.cpp": '\n#include "policy/driver.hpp"\n'},
     'mailq/queue.cpp:2: upward include of "policy/driver.hpp"'),
    ("pipeline links the daemon shell", {"smtp/pipeline/pipeline.cmake": "target_link_libraries(ks_smtp PUBLIC ks_mailq ks_daemon)\n"},
     "smtp/pipeline/pipeline.cmake: upward link: ks_smtp links ks_daemon"),
    ("a commented-out link is no link", {"foundation/CMakeLists.txt": "ks_library(foundation)\n# target_link_libraries(ks_foundation PUBLIC ks_daemon)\n"},
     None),
    ("include of a library not linked", {"store/sqlite.cpp": '#include "mailq/entry.hpp"\n'},
     'store/sqlite.cpp:1: include without link: "mailq/entry.hpp", but ks_store does not link ks_mailq'),
    ("two subsystems on each other", {"mailq/mailq.cmake": "target_link_libraries(ks_mailq PUBLIC ks_foundation ks_smtp)\n"},
     "cycle of libraries: ks_smtp -> ks_mailq -> ks_smtp"),
    ("tests may include anything", {"tests/foundation/zx/log_test.cpp": '#include "daemon/smtp.hpp"\n'}, None),
]


def run(files, *options):
    return run_check("check-layers", files, *options)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, change, want in CASES:
            with self.subTest(name):
                rc, out = run({**CLEAN, **change})
                assert_outcome(self, name, rc, out, want)


if __name__ == "__main__":
    unittest.main()
