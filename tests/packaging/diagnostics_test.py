#!/usr/bin/python3
"""Every message text of the agent has its entry in the DIAGNOSTICS section
of the manual page.

The texts are taken from the sources of the Linux program (src/, without
src/platform/windows/), comments left out:
  - the string literals, and the string constants they name, inside calls of
    the error and warning helpers (Err, Wrap, Reason, Warn, the *_WRAP
    macros) and of the local action log (Log, LogJob, log.Append), and
    inside ActionLogEntry initialisers;
  - the literals assigned to an entry's .action, .outcome or .reason;
  - the literals of functions that build a message (named ...Message);
  - the rest of a literal that starts with "Quenlow agent: ";
  - every string constant of a vocabulary of codes (a namespace named
    ..._reason or ..._codes): reason codes, actions and outcomes.
A text counts as documented when the section contains it, compared without
roff markup, double quotes and differences in white space. A text built from
pieces ("cannot open " + path + ": " + error) is checked piece by piece.

usage: diagnostics_test.py SOURCE_DIR
"""

import pathlib
import re
import sys

TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?P<s>(?:\\.|[^"\\\n])*)"|\'(?:\\.|[^\'\\\n])*\'', re.S)
CONSTANT = re.compile(r'constexpr\s+(?:std::string_view|const\s+char\s*\*|char)\s+(k\w+)(?:\[\])?'
                      r'\s*=\s*((?:"(?:\\.|[^"\\\n])*"\s*)+);')
CALL = re.compile(r'\b(?:Err|Wrap|Reason|Warn|Log|LogJob|log\s*\.\s*Append|RETURN_IF_ERROR_WRAP'
                  r'|ASSIGN_OR_RETURN_WRAP)\s*\(|\bActionLogEntry\s*\w*\s*\{')
BUILDER = re.compile(r'\b\w+Message\s*\([^)]*\)\s*\{')
MEMBER = re.compile(r'\.(?:action|outcome|reason)\s*=\s*"((?:\\.|[^"\\\n])*)"')
VOCABULARY = re.compile(r'\bnamespace\s+[\w:]*(?:_reason|_codes)\s*\{')
PREFIX = "Quenlow agent: "


def without_comments(text):
    return TOKEN.sub(lambda m: " " if m.group(0).startswith("/") else m.group(0), text)


def unescape(literal):
    return literal.encode("utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def literals(text):
    return [unescape(m.group("s")) for m in TOKEN.finditer(text) if m.group("s") is not None]


def enclosed(text, start, close):
    """The text from `start` to the bracket that closes the one before it."""
    opening = {")": "(", "}": "{"}[close]
    depth, i = 1, start
    while i < len(text) and depth:
        if text[i] in "\"'":
            i = TOKEN.match(text, i).end()
            continue
        depth += (text[i] == opening) - (text[i] == close)
        i += 1
    return text[start:i - 1]


def message_texts(source_dir):
    src = pathlib.Path(source_dir) / "src"
    sources = {}
    for path in sorted(src.rglob("*")):
        if path.suffix in (".cc", ".h") and "windows" not in path.relative_to(src).parts:
            sources[path.relative_to(source_dir)] = without_comments(path.read_text("utf-8"))
    constants = {}
    for text in sources.values():
        for m in CONSTANT.finditer(text):
            constants[m.group(1)] = "".join(literals(m.group(2)))

    found = {}
    for where, text in sources.items():
        pieces = []
        for m in CALL.finditer(text):
            inside = enclosed(text, m.end(), "}" if m.group(0).endswith("{") else ")")
            pieces += literals(inside)
            pieces += [constants[name] for name in re.findall(r"\b(k[A-Z]\w*)\b", inside)
                       if name in constants]
        for m in BUILDER.finditer(text):
            pieces += literals(enclosed(text, m.end(), "}"))
        pieces += [unescape(m.group(1)) for m in MEMBER.finditer(text)]
        pieces += [piece[len(PREFIX):] for piece in literals(text) if piece.startswith(PREFIX)]
        if VOCABULARY.search(text):
            pieces += [constants[m.group(1)] for m in CONSTANT.finditer(text)]
        for piece in pieces:
            piece = piece.strip().strip(":;,").strip()
            if re.search("[A-Za-z]", piece):
                found.setdefault(piece, set()).add(str(where))
    return found


def section_text(page, name):
    """The section's words without roff markup, quotes or line structure."""
    lines = page.split("\n")
    start = lines.index(".SH " + name) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    words = []
    for line in lines[start:end]:
        if line.startswith(".\\\""):
            continue
        if line.startswith("."):
            request, _, line = line.partition(" ")
        line = re.sub(r"\\f[BIRP]|\\f\(\w\w|\\&|\\c$", "", line)
        line = line.replace("\\-", "-").replace("\\(aq", "'").replace("\\(dq", '"')
        line = line.replace("\\e", "\\")
        words.append(line)
    return normal(" ".join(words))


def normal(text):
    return " ".join(text.replace('"', " ").split())


def main():
    source_dir = pathlib.Path(sys.argv[1])
    page = (source_dir / "packaging" / "quenlow-agent.8").read_text("utf-8")
    if ".SH DIAGNOSTICS" not in page.split("\n"):
        print("FAIL: the manual page has no DIAGNOSTICS section")
        return 1
    documented = section_text(page, "DIAGNOSTICS")
    texts = message_texts(source_dir)
    missing = {text: where for text, where in texts.items() if normal(text) not in documented}
    for text in sorted(missing):
        print("FAIL: no DIAGNOSTICS entry for %r (%s)" % (text, ", ".join(sorted(missing[text]))))
    if missing:
        print("%d of %d message texts are not documented" % (len(missing), len(texts)))
        return 1
    print("all %d message texts have their entry in DIAGNOSTICS" % len(texts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
