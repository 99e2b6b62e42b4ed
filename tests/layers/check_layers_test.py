#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The layer check finds every include that points up or sideways, and passes the real tree."""
import importlib.util
import pathlib
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
loader_entry = importlib.util.spec_from_file_location(
    "check_layers", ROOT / "scripts" / "check_layers.py")
check_layers = importlib.util.module_from_spec(loader_entry)
loader_entry.loader.exec_module(check_layers)


def tree(files):
    """A scratch source tree holding `files` ({path: text})."""
    directory = tempfile.TemporaryDirectory()
    for name, text in files.items():
        path = pathlib.Path(directory.name) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return directory


class LayerCheck(unittest.TestCase):
    def test_the_library_follows_its_layer_order(self):
        self.assertEqual(check_layers.check(ROOT), [])

    def test_each_rule_is_enforced(self):
        # (file, its text, the words the fault must contain; None: no fault)
        cases = [
            ("log/a.cpp", '#include "memory/memory_internal.h"\n', None),
            ("startup/a.cpp", '#include "platform/platform_internal.h"\n', None),
            ("core/a.cpp", '#include "core/core_internal.h"\n#include <atomic>\n', None),
            ("log/a.cpp", '#include "vevo_core_std_crt/log.h"\n#include <cpuid.h>\n', None),
            ("os/a.cpp", "#include <unistd.h>\n", None),
            ("core/a.cpp", '#include "log/log_internal.h"\n', "a higher layer"),
            ("memory/a.cpp", '  #  include "log/log_internal.h"\n', "a higher layer"),
            ("containers/a.h", '#include "options/options_internal.h"\n', "its own layer"),
            ("platform/a.cpp", '#include "startup/x.h"\n', "a higher layer"),
            ("memory/a.cpp", '#include "tools/heap_tracker/x.h"\n', "not a header"),
            ("command/a.cpp", '#include "vevo_native_host.h"\n', "not a header"),
            ("core/a.cpp", "#include <windows.h>\n", "outside os/"),
            ("modules/a.cpp", "#include <sys/mman.h>\n", "outside os/"),
            ("include/x.h", '#include "core/core_internal.h"\n', "not a public header"),
            ("include/x.h", "#include <pthread.h>\n", "system header"),
        ]
        for name, text, fault in cases:
            with self.subTest(file=name, text=text), tree({name: text}) as root:
                found = check_layers.check(pathlib.Path(root))
                if fault is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(fault, found[0])
                    self.assertTrue(found[0].startswith(f"{name}:"), found[0])

    def test_a_library_folder_outside_the_order_is_named(self):
        lists = "set(KZ_LIBRARY_DIRS core memory tracing)\n"
        with tree({"CMakeLists.txt": lists}) as root:
            found = check_layers.check(pathlib.Path(root))
        self.assertEqual(len(found), 1, found)
        self.assertIn("tracing/", found[0])


if __name__ == "__main__":
    sys.exit(unittest.main())
