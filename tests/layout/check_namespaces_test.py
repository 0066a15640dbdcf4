"""scripts/check-namespaces on small trees: a clean one passes, a planted
stray definition fails with a line naming it, and what defines nothing
(forward declarations, aliases, specialisations, comments) is not reported.

Usage: check_namespaces_test.py
"""
import unittest

from planted_tree import assert_outcome, run_check


# lua/ is the family ks::lua (several namespaces nested in it), lua/zx/ the
# family zx::lua; foundation/ is ks::util with a library specialisation.
CLEAN = {
    "lua/state.hpp": "#pragma once\nnamespace zx { class KestradConfig; }\n"
                     "namespace ks::lua::kestrad {\nclass state_t {};\n}  // namespace ks::lua::kestrad\n",
    "lua/store.cpp": "namespace ks::lua::store {\nnamespace {\nint n;\n}\nint open();\n}\n",
    "lua/names.hpp": "namespace ks {\nnamespace lua::names {\ninline constexpr char mime[] = \"m\";\n}\n}\n",
    "lua/zx/state.hpp": "namespace zx::lua {\nclass state_t {};\nnamespace regex { int compile(); }\n}\n",
    "foundation/error.hpp": "namespace ks::util { enum class error_t { bad }; }\n"
                            "namespace boost::system {\ntemplate <> struct is_error_code_enum<ks::util::error_t> {};\n}\n",
    "foundation/hash.hpp": "#include <functional>\nnamespace ks::util { struct id_t {}; }\n"
                           "namespace std {\ntemplate <> struct hash<ks::util::id_t> {};\n}\n",
    "foundation/main.cpp": "namespace {\nint helper() { return 1; }\n}\nint main() { return helper(); }\n",
    "tests/lua/state_test.cpp": "namespace zx { int anything; }\nnamespace ks::lua { int more; }\n",
}

# name, files to add or change, text that a fault line must hold (None: passes)
CASES = [
    ("clean tree", {}, None),
    ("a class of another family", {"lua/coroutine.hpp": "#pragma once\n\nnamespace zx::lua {\nclass coroutine_t {};\n}\n"},
     "lua/coroutine.hpp:3: defines zx::lua beside ks::lua in lua/"),
    ("nested blocks of another family", {"lua/gmime.cpp": "namespace ks {\nnamespace gmime {\nnamespace {\nint n;\n}\nvoid init() {}\n}\n}\n"},
     "lua/gmime.cpp:2: defines ks::gmime beside ks::lua in lua/"),
    ("a mixed file", {"foundation/buffer.hpp": "namespace ks::util { class reader_t; }\n"
                                               "namespace ks::memory {\nclass buffer_t {};\n}\n"
                                               "namespace ks::util { using buffer_t = ks::memory::buffer_t; }\n"},
     "foundation/buffer.hpp:2: defines ks::memory beside ks::util in foundation/"),
    ("a type alias in another family", {"lua/services.hpp": "namespace ks::util {\ntemplate <typename T>\nusing op_t = T;\n}\n"},
     "lua/services.hpp:1: defines ks::util beside ks::lua in lua/"),
    ("a function declared in another family", {"lua/log.hpp": "namespace zx::util { void log(const char*); }\n"},
     "lua/log.hpp:1: defines zx::util beside ks::lua in lua/"),
    ("forward declarations", {"lua/kestrad.hpp": "namespace zx {\nclass KestradConfig;\nstruct Rule;\n"
                                                 "template <typename T> class list_t;\nenum class Code : int;\n}\n"
                                                 "namespace ks::util { class async_worker_t; }\n"},
     None),
    ("namespace aliases", {"lua/alias.cpp": "namespace zxl = zx::lua;\nnamespace ks::lua::kestrad {\nnamespace u = ks::util;\nint x;\n}\n"},
     None),
    ("comments, strings and macros", {"lua/chunk.cpp": "// namespace zx { class a {}; }\n/* namespace ks::gmime { int b; } */\n"
                                                       "#define OPEN namespace zx { int c; }\n"
                                                       "namespace ks::lua::kestrad {\nconst char* s = R\"(namespace zx { int d; })\";\n"
                                                       "const char* t = \"namespace zx {\";\n}\n"},
     None),
    ("an inline namespace is part of its own", {"lua/inline.hpp": "inline namespace v1 {\nint x;\n}\n"
                                                                 "namespace ks::lua::kestrad {\ninline namespace v2 {\nint y;\n}\n}\n"},
     None),
    ("a file-scope anonymous namespace", {"lua/anon.cpp": "namespace {\nint x;\n}\n"}, None),
    ("a sub-folder of its own family", {"lua/gmime/gmime.hpp": "namespace ks::gmime {\nvoid init();\n}\n"}, None),
]


def run(files, *options):
    return run_check("check-namespaces", files, *options)


class CheckNamespaces(unittest.TestCase):
    def test_cases(self):
        for name, change, want in CASES:
            with self.subTest(name):
                rc, out = run({**CLEAN, **change})
                assert_outcome(self, name, rc, out, want)
                if want is not None:
                    faults = [l for l in out.splitlines() if not l.startswith("check-namespaces:")]
                    self.assertEqual(len(faults), 1, "%s: got %r, want one fault line" % (name, out))

    def test_listing(self):
        rc, out = run(CLEAN, "--list")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.splitlines(), [
            "foundation: ks::util",
            "lua: ks::lua::kestrad, ks::lua::names, ks::lua::store",
            "lua/zx: zx::lua",
        ])


if __name__ == "__main__":
    unittest.main()
