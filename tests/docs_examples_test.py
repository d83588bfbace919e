"""Every code example of README.md, python/README.md and docs/mox.3 runs.

    docs_examples_test.py SOURCE_DIR BUILD_DIR CC CXX "FLAGS" "LINK_FLAGS"
                          [PYTHON_PACKAGE_DIR]

The examples are the fenced blocks with a language tag in the Markdown files
(```c, ```cpp, ```python, ```console, ```sh) and the .EX/.EE and .nf/.fi
blocks of the manual page.  Each runs over every message: the bundled
examples/sample.eml and, when ../shared/corpus exists, every message in it.
C and C++ are compiled with the build's compilers and flags (warnings are
errors when the build's are) against BUILD_DIR/lib/libmox.a and lib/;
Python runs with PYTHONPATH set to the package the build made (skipped,
saying so, when none was built).

An example runs in a scratch directory where message.eml is the message,
archive.mbox an archive of examples/sample.mbox followed by the message,
and build/ and examples/ lead to the build and the samples;
the built programs come first on PATH.  It must exit with status 0, raise
nothing and trip no sanitizer.

A fragment says how it is wrapped in a marker just before it: in Markdown
`<!-- example: WORDS -->`, in the manual page `.\\" example: WORDS` (where
every block needs one, since roff has no language tag: its first word is the
language).  The words (after the language, in the manual page):

  (none)       C: the block is the body of main(); its #include lines go on
               top.  C++: the body of `void example(int fd)`, fd open on the
               input.  Python: a script.  console: `$ COMMAND` lines, each
               followed by the output it must print (compared with runs of
               blank space as one space).  sh: a script.
  header       C: the body of `void example(mox_parser *p, mox_header *h)`,
               C++: of `void example(mox::header h)`, called for every
               header with a name and a value, the message's and its parts'.
  part         C: the body of `void example(mox_parser *p, mox_buffer *out)`,
               called right after each mox_part_begin.  C++: of
               `void example(const mox::part &part)`, for every part.
  toplevel     C or C++ definitions compiled with the example before it.
  once         runs once, not per input (a block that names neither
               message.eml nor archive.mbox runs once anyway).
  synopsis     (manual page) every function named is declared in lib/mox.h.
  skip REASON  not run; the reason is printed.

A failure names the document, the line of the block (compiler messages point
into the document through #line), and the input that broke it.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

DOCUMENTS = ("README.md", "python/README.md", "docs/mox.3")
TIMEOUT = 300

C_PRELUDE = """\
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include "mox.h"
"""

C_HARNESS = {
    "main": """\
int main(void)
{
@BODY@
    return 0;
}
""",
    "header": """\
static void example(mox_parser *p, mox_header *h)
{
    (void)p;
@BODY@
}

int main(int argc, char **argv)
{
    int32_t fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    mox_parser *p = fd < 0 ? NULL : mox_begin(MOX_SRC_FD, &fd);
    if (p == NULL)
        return 2;
    for (mox_header *h; (h = mox_next_header(p)) != NULL;)
        if (h->name && h->value)
            example(p, h);
    while (mox_next_line(p) != NULL) {
    }
    while ((p->content_type & MOX_CT_MULTIPART) && !mox_is_eof(p) && mox_part_begin(p)) {
        for (mox_header *h; (h = mox_part_next_header(p)) != NULL;)
            if (h->name && h->value)
                example(p, h);
        while (mox_part_next_line(p) != NULL) {
        }
    }
    mox_end(p);
    close(fd);
    return 0;
}
""",
    "part": """\
static void example(mox_parser *p, mox_buffer *out)
{
@BODY@
}

int main(int argc, char **argv)
{
    int32_t fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    mox_parser *p = fd < 0 ? NULL : mox_begin(MOX_SRC_FD, &fd);
    mox_buffer *out = mox_buffer_new();
    if (p == NULL || out == NULL)
        return 2;
    while (mox_next_header(p) != NULL) {
    }
    while (mox_next_line(p) != NULL) {
    }
    while ((p->content_type & MOX_CT_MULTIPART) && !mox_is_eof(p) && mox_part_begin(p)) {
        mox_buffer_clear(out);
        example(p, out);
        while (mox_part_next_header(p) != NULL) {
        }
        while (mox_part_next_line(p) != NULL) {
        }
    }
    mox_buffer_free(out);
    mox_end(p);
    close(fd);
    return 0;
}
""",
}

CXX_PRELUDE = """\
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include "mox.hpp"
"""

CXX_MAIN = """
int main(int argc, char **argv)
{
    int fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0)
        return 2;
@CALL@
    close(fd);
    return std::cout.flush() ? 0 : 1;
}
"""

CXX_HARNESS = {
    "main": ("static void example(int fd)\n{\n@BODY@\n}\n", "    example(fd);"),
    "header": ("static void example(mox::header h)\n{\n@BODY@\n}\n", """\
    auto p = mox::parser::from_fd(fd);
    if (!p)
        return 2;
    for (mox::header h : p->headers())
        if (h.is_field())
            example(h);
    for (const mox::part &part : p->parts())
        for (mox::header h : part.headers())
            if (h.is_field())
                example(h);"""),
    "part": ("static void example(const mox::part &part)\n{\n@BODY@\n}\n", """\
    auto p = mox::parser::from_fd(fd);
    if (!p)
        return 2;
    for (const mox::part &part : p->parts())
        example(part);"""),
}

MAN_ESCAPES = {"e": "\\", "-": "-", "(aq": "'", "(dq": '"', "(ga": "`", "(ti": "~", "(ha": "^",
               "&": "", " ": " "}


class Example:
    def __init__(self, doc, line, language, words, lines):
        self.doc, self.line, self.language = doc, line, language
        self.words = words  # the marker's words after the language
        self.lines = lines  # the code, one string a line
        self.toplevel = []  # (line, lines) of "toplevel" blocks joined to it

    @property
    def where(self):
        return f"{self.doc}:{self.line}"

    @property
    def code(self):
        return "\n".join(self.lines) + "\n"

    @property
    def harness(self):
        for word in ("header", "part"):
            if word in self.words:
                return word
        return "main"

    def per_input(self):
        return "once" not in self.words and re.search(r"message\.eml|archive\.mbox", self.code)


def unescape_roff(line):
    def one(m):
        if m.group(1) not in MAN_ESCAPES:
            raise ValueError(f"an escape this test does not know (\\{m.group(1)}): {line!r}")
        return MAN_ESCAPES[m.group(1)]

    return re.sub(r"\\(\(..|.)", one, line)


def markdown_examples(doc, text):
    examples, marker = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"<!--\s*example:\s*(.*?)\s*-->\s*$", line)
        if m:
            marker = m.group(1).split()
        fence = re.match(r"```\s*([A-Za-z+]+)\s*$", line)
        if fence:
            start = i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            language = {"c++": "cpp"}.get(fence.group(1).lower(), fence.group(1).lower())
            examples.append(Example(doc, start + 1, language, marker, lines[start:i]))
            marker = []
        elif line.strip() and not m:
            marker = []
        i += 1
    return examples


def man_examples(doc, text):
    examples, marker, problems = [], None, []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r'\.\\"\s*example:\s*(.*?)\s*$', line)
        if m:
            marker = m.group(1).split()
        elif line in (".EX", ".nf"):
            end = ".EE" if line == ".EX" else ".fi"
            start = i + 1
            i += 1
            while i < len(lines) and lines[i] != end:
                i += 1
            if not marker:
                problems.append(f"{doc}:{start}: a {line} block without an "
                                "'.\\\" example: LANGUAGE' line before it")
            else:
                body = lines[start:i]
                try:
                    if marker[0] != "synopsis":
                        body = [unescape_roff(b) for b in body]
                    examples.append(Example(doc, start + 1, marker[0], marker[1:], body))
                except ValueError as e:
                    problems.append(f"{doc}:{start + 1}: {e}")
            marker = None
        elif line not in (".PP", ".RS", ".RE", ".IP", ".sp"):
            marker = None
        i += 1
    return examples, problems


class Runner:
    def __init__(self, args):
        self.source = os.path.abspath(args[0])
        self.build = os.path.abspath(args[1])
        self.cc, self.cxx = args[2], args[3]
        self.flags, self.link_flags = args[4].split(), args[5].split()
        self.package = os.path.abspath(args[6]) if len(args) > 6 and args[6] else None
        self.work = tempfile.mkdtemp(prefix="mox-docs.")
        self.failures = []
        self.count = 0
        self.inputs = [os.path.join(self.source, "examples", "sample.eml")]
        corpus = os.path.normpath(os.path.join(self.source, "..", "shared", "corpus"))
        if os.path.isdir(corpus):
            found = []
            for root, _, files in os.walk(corpus):
                for name in files:
                    rel = os.path.relpath(os.path.join(root, name), corpus)
                    if not rel.startswith("LICENSES") and rel != "SOURCES.md":
                        found.append(os.path.join(corpus, rel))
            self.inputs += sorted(found)
            print(f"inputs: examples/sample.eml and {len(found)} corpus messages")
        else:
            print(f"inputs: examples/sample.eml only (no corpus at {corpus})")
        self.env = dict(os.environ, PATH=os.path.join(self.build, "bin") + os.pathsep
                        + os.environ.get("PATH", ""), HOME=self.work, LC_ALL="C.UTF-8")
        if self.package:
            # the package, and this file for the driver's write_archive
            self.env["PYTHONPATH"] = os.pathsep.join(
                [self.package, os.path.dirname(os.path.abspath(__file__))])

    def fail(self, example, what, output=""):
        output = output.strip()
        if len(output) > 3000:
            output = output[:3000] + "\n..."
        self.failures.append(f"FAIL {example.where} ({example.language}): {what}"
                             + (f"\n{output}" if output else ""))

    def scratch(self, input_path):
        """A fresh directory holding the input as message.eml, and archive.mbox."""
        d = tempfile.mkdtemp(dir=self.work)
        os.symlink(os.path.join(self.source, "examples"), os.path.join(d, "examples"))
        os.symlink(self.build, os.path.join(d, "build"))
        if input_path:
            os.symlink(input_path, os.path.join(d, "message.eml"))
        write_archive(os.path.join(self.source, "examples", "sample.mbox"), input_path,
                      os.path.join(d, "archive.mbox"))
        return d

    def run(self, example, command, input_path, d=None):
        """Runs command in a scratch directory (d, with message.eml leading to
        input_path, or a fresh one); a failure names the input."""
        fresh = d is None
        if fresh:
            d = self.scratch(input_path)
        try:
            done = subprocess.run(command, cwd=d, env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=TIMEOUT)
            status, output = done.returncode, done.stdout.decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            status, output = "timeout", f"still running after {TIMEOUT} s"
        finally:
            if fresh:
                shutil.rmtree(d, ignore_errors=True)
        if status != 0 or "runtime error:" in output or "Sanitizer" in output:
            name = (f"input {os.path.relpath(input_path, self.source)}" if input_path
                    else "the input named below" if "\ninput " in "\n" + output else "no input")
            self.fail(example, f"{name}: exit status {status}",
                      output[-3000:] if status != 0 else output)
            return None
        return output

    def over_inputs(self, example, command, argument):
        """Runs command over each input (as its last argument when argument
        is true) in one scratch directory, emptied of what a run wrote."""
        d = self.scratch(None)
        try:
            for path in self.inputs:
                for name in os.listdir(d):
                    if name not in ("archive.mbox", "examples", "build"):
                        full = os.path.join(d, name)
                        if os.path.isdir(full) and not os.path.islink(full):
                            shutil.rmtree(full)
                        else:
                            os.remove(full)
                os.symlink(path, os.path.join(d, "message.eml"))
                write_archive(os.path.join(self.source, "examples", "sample.mbox"), path,
                              os.path.join(d, "archive.mbox"))
                if self.run(example, command + ([path] if argument else []), path, d) is None:
                    return  # the first input that breaks an example is enough
        finally:
            shutil.rmtree(d, ignore_errors=True)

    # ---- C and C++ ----

    @staticmethod
    def placed(example, lines, first):
        return f'#line {first} "{example.doc}"\n' + "\n".join(lines) + "\n"

    def fresh(self, suffix=""):
        self.count += 1
        return os.path.join(self.work, f"example{self.count}{suffix}")

    def compile(self, example, source, cxx):
        base = self.fresh()
        with open(base + (".cpp" if cxx else ".c"), "w") as f:
            f.write(source)
        include = ["-I", os.path.join(self.source, "lib")]
        library = [os.path.join(self.build, "lib", "libmox.a")] + self.link_flags
        if cxx:
            steps = [[self.cxx, "-std=c++20"] + self.flags + include
                     + [base + ".cpp", "-o", base] + library]
        else:  # compiled as C, linked with the C++ runtime the library needs
            steps = [[self.cc, "-std=c11"] + self.flags + include + ["-c", base + ".c", "-o", base + ".o"],
                     [self.cxx] + self.flags + [base + ".o", "-o", base] + library]
        for command in steps:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                self.fail(example, "does not compile", done.stdout.decode("utf-8", "replace"))
                return None
        return base

    def c_source(self, example):
        includes = [l for l in example.lines if l.startswith("#include")]
        body = [l if not l.startswith("#include") else "" for l in example.lines]
        toplevel = "".join(self.placed(example, lines, first) for first, lines in example.toplevel)
        wrapper = C_HARNESS[example.harness]
        head, tail = wrapper.split("@BODY@\n")
        return (C_PRELUDE + "\n".join(includes) + "\n" + toplevel + "#line 1 \"harness\"\n"
                + head + self.placed(example, body, example.line) + "#line 1 \"harness\"\n" + tail)

    def cxx_source(self, example):
        includes = [l for l in example.lines if l.startswith("#include")]
        body = [l if not l.startswith("#include") else "" for l in example.lines]
        toplevel = "".join(self.placed(example, lines, first) for first, lines in example.toplevel)
        wrapper, call = CXX_HARNESS[example.harness]
        head, tail = wrapper.split("@BODY@\n")
        return (CXX_PRELUDE + "\n".join(includes) + "\n" + toplevel + "#line 1 \"harness\"\n"
                + head + self.placed(example, body, example.line) + "#line 1 \"harness\"\n"
                + tail + CXX_MAIN.replace("@CALL@", call))

    def run_compiled(self, example):
        cxx = example.language == "cpp"
        program = self.compile(example, self.cxx_source(example) if cxx else self.c_source(example),
                               cxx)
        if program is None:
            return
        if example.harness == "main" and not cxx:
            # main() takes no argument: it opens message.eml itself.
            if example.per_input():
                self.over_inputs(example, [program], False)
            else:
                self.run(example, [program], self.inputs[0])
        else:
            self.over_inputs(example, [program], True)

    # ---- Python ----

    def run_python(self, example):
        if not self.package:
            print(f"SKIP {example.where} (python): no Python package was built")
            return
        script = self.fresh(".py")
        with open(script, "w") as f:
            f.write("\n" * (example.line - 1) + example.code)  # tracebacks give the line
        if not example.per_input():
            self.run(example, [sys.executable, script], None)
            return
        # One interpreter for every input: the script runs as __main__ in a
        # fresh directory for each; the first input that breaks it is named.
        driver = self.fresh("-driver.py")
        with open(driver, "w") as f:
            f.write(PYTHON_DRIVER)
        d = self.scratch(None)
        self.run(example, [sys.executable, driver, script, d, self.source] + self.inputs, None)
        shutil.rmtree(d, ignore_errors=True)

    # ---- shell ----

    def run_console(self, example):
        commands, current = [], None
        for line in example.lines:
            if line.startswith("$ "):
                current = (line[2:], [])
                commands.append(current)
            elif current is not None:
                current[1].append(line)
            elif line.strip():
                self.fail(example, f"output before any '$ ' command: {line!r}")
                return
        for command, expected in commands:
            output = self.run(example, ["sh", "-c", command], self.inputs[0])
            if output is None:
                return
            got = [" ".join(l.split()) for l in output.strip("\n").split("\n")]
            want = [" ".join(l.split()) for l in "\n".join(expected).strip("\n").split("\n")]
            if got != want:
                self.fail(example, f"$ {command}: the output differs from the document",
                          "document:\n" + "\n".join(want) + "\nprinted:\n" + "\n".join(got))

    def run_sh(self, example):
        for path in self.inputs if example.per_input() else [self.inputs[0]]:
            if self.run(example, ["sh", "-e", "-c", example.code], path) is None:
                return

    # ---- the manual page's synopsis ----

    def check_synopsis(self, example):
        with open(os.path.join(self.source, "lib", "mox.h")) as f:
            header = f.read()
        names = re.findall(r"\b(mox_\w+)\s*\(", "\n".join(example.lines))
        if not names:
            self.fail(example, "a synopsis without a function")
        for name in names:
            if not re.search(r"\b" + re.escape(name) + r"\s*\(", header):
                self.fail(example, f"{name} is not declared in lib/mox.h")

    def run_example(self, example):
        if example.words[:1] == ["skip"]:
            print(f"SKIP {example.where} ({example.language}): {' '.join(example.words[1:])}")
            return False
        handler = {"c": self.run_compiled, "cpp": self.run_compiled, "python": self.run_python,
                   "console": self.run_console, "sh": self.run_sh,
                   "synopsis": self.check_synopsis}.get(example.language)
        if handler is None:
            self.fail(example, f"no way to run a '{example.language}' example")
            return
        handler(example)
        return True


def write_archive(sample, message, archive):
    """archive.mbox: the sample archive, then the message after an envelope line."""
    with open(sample, "rb") as f:
        data = f.read()
    if message:
        with open(message, "rb") as f:
            body = f.read()
        data += b"\nFrom docs@example.org Thu Jan  1 00:00:00 1970\n" + body
        data += b"" if body.endswith(b"\n") else b"\n"
    with open(archive, "wb") as f:
        f.write(data)


PYTHON_DRIVER = r"""
import io, os, runpy, shutil, sys, tempfile, traceback
from docs_examples_test import write_archive
script, scratch, source, inputs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
for path in inputs:
    os.chdir(scratch)
    if os.path.lexists("message.eml"):
        os.remove("message.eml")
    os.symlink(path, "message.eml")
    write_archive(os.path.join(source, "examples", "sample.mbox"), path, "archive.mbox")
    stdout, sys.stdout = sys.stdout, io.StringIO()
    try:
        runpy.run_path(script, run_name="__main__")
    except BaseException:
        sys.stdout = stdout
        print("input " + os.path.relpath(path, source) + ":")
        traceback.print_exc(file=sys.stdout)
        sys.exit(1)
    finally:
        sys.stdout = stdout
    for name in os.listdir(scratch):  # files the example wrote
        if name not in ("message.eml", "archive.mbox", "examples", "build"):
            full = os.path.join(scratch, name)
            shutil.rmtree(full) if os.path.isdir(full) and not os.path.islink(full) else os.remove(full)
"""


def main(args):
    if len(args) < 6:
        print(__doc__)
        return 2
    runner = Runner(args)
    examples, problems = [], []
    for doc in DOCUMENTS:
        with open(os.path.join(runner.source, doc), encoding="utf-8") as f:
            text = f.read()
        if doc.endswith(".md"):
            found = markdown_examples(doc, text)
        else:
            found, trouble = man_examples(doc, text)
            problems += trouble
        if not found:
            problems.append(f"{doc}: no example found")
        for example in found:
            if "toplevel" in example.words:
                previous = [e for e in examples if e.doc == doc and e.language == example.language]
                if not previous:
                    problems.append(f"{example.where}: 'toplevel' with no example before it")
                else:
                    previous[-1].toplevel.append((example.line, example.lines))
                continue
            examples.append(example)
    try:
        for example in examples:
            before = len(runner.failures)
            if not runner.run_example(example):
                continue
            state = "ok" if len(runner.failures) == before else "FAILED"
            print(f"{state:6} {example.where} ({example.language}"
                  + (f", {' '.join(example.words)}" if example.words else "") + ")")
    finally:
        shutil.rmtree(runner.work, ignore_errors=True)
    for line in problems + runner.failures:
        print(line)
    if problems or runner.failures:
        print(f"{len(problems) + len(runner.failures)} problem(s) in {len(examples)} examples")
        return 1
    print(f"{len(examples)} examples ran over {len(runner.inputs)} inputs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
