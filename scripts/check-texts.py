#!/usr/bin/env python3
"""Finds texts a Linux user would read that speak of another system: "this Mac", Applications,
Login Items, Location Services, an app bundle, a settings link of that system, its Dock, Finder,
Keychain or launchd. Looks at every string literal of the C++ sources (comments and includes
left out) and at the whole text of the run-time resources. Identifiers that stored files and
peers rely on are allowed by name below.

  scripts/check-texts.py [SOURCE_ROOT]
  scripts/check-texts.py --self-test   (planted texts must be found, allowed ones not)
"""
import os
import re
import sys
import tempfile

FOLDERS = ("app", "shared", "agent", "helper", "resources")
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
RESOURCE_SUFFIXES = (".html", ".js", ".mjs", ".in", ".json", ".desktop", ".txt")

WORDS = re.compile(
    r"\bMac\b|\bmacOS\b|\bApplications\b|Login Items|Location Services|Location access|\ballow Location\b"
    # A bundle of logs is this system's own; any other bundle is the other system's application.
    r"|(?<![Ll]og )\b[Bb]undles?\b|x-apple|System Settings|System Preferences|\bDock\b|\bFinder\b"
    r"|\bKeychain\b|\blaunchd\b|\blaunchctl\b|LaunchAgent|LaunchDaemon"
)

# Texts kept on purpose: each pattern must match a whole literal.
ALLOWED = [re.compile(p) for p in (
    # The metadata key of a recording's <capture>.json: stored files and the web application read it.
    r"macOS",
    # The sensor agent's user agent towards the monitoring service, which knows the agent by it.
    r"VRN-Tessaly-Mac/[0-9A-Za-z.+-]+",
    # The monitoring service's own menu path where the user creates a code for this agent, which
    # the service knows as its Mac sensor.
    "Enter the six-character code from Tessaly \u2192 Add sensor \u2192 Mac\\. Pairing lets this Tessaly account ",
)]


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "'": "'", "\\": "\\", "?": "?"}


def unescape(body):
    """A literal's text with its simple and \\u escapes resolved; others left as written."""
    return re.sub(r"\\(u[0-9a-fA-F]{4}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if len(m.group(1)) == 5 else ESCAPES.get(m.group(1), m.group(0)),
                  body)


def literals(text):
    """The string literals of C++ source text, comments and preprocessor includes left out."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == "#" and (i == 0 or text[i - 1] == "\n") and re.match(r"#\s*include", text[i:]):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif c == "'" and not (i > 0 and (text[i - 1].isalnum())):
            # A character literal; digit separators (1'000) are left alone by the test above.
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif text.startswith('R"', i) and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end
            out.append(text[open_paren + 1:end])
            i = end + len(delim) + 2
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(unescape(text[i + 1:j]))
            i = j + 1
        else:
            i += 1
    return out


def hits(root):
    found = []
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                if name.endswith(SOURCE_SUFFIXES):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        texts = literals(f.read())
                elif folder == "resources" and name.endswith(RESOURCE_SUFFIXES):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        texts = f.read().splitlines()
                else:
                    continue
                for t in texts:
                    if any(a.fullmatch(t) for a in ALLOWED):
                        continue
                    m = WORDS.search(t)
                    if m:
                        found.append(f"{rel}: {m.group(0)!r} in {t!r}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as t:
        os.makedirs(os.path.join(t, "app", "menu"))
        os.makedirs(os.path.join(t, "resources"))
        with open(os.path.join(t, "app", "menu", "A.cpp"), "w") as f:
            f.write('#include "app/Mac.h"\n'
                    '// Runs on this Mac: a comment, not a text.\n'
                    'const char* a = "Record on this Mac\\u2026";\n'
                    'auto b = R"(Open System Settings)";\n'
                    'std::string c = "macOS";  /* "this Mac" */\n'
                    'std::string g = "\\nmacOS: " + v;\n'
                    'char d = \'"\'; const char* e = "Wi-Fi: name hidden - allow Location access";\n'
                    'const char* f = "vrn-tessaly-mac";\n'
                    'const char* h = "Could not make the log bundle"; auto i = Decision::again("bundle moved");\n')
        with open(os.path.join(t, "resources", "page.html"), "w") as f:
            f.write("<p>Drag Ferrowave to Applications</p>\n")
        got = "\n".join(hits(t))
        for want in ("'Mac' in 'Record on this Mac\u2026'", "'macOS' in '\\nmacOS: '", "System Settings", "allow Location", "Applications",
                     "'bundle moved'"):
            if want not in got:
                print(f"self-test: {want} not found\n{got}")
                return 1
        for unwanted in ("Mac.h", "a comment", "in 'macOS'", "vrn-tessaly-mac", "'this Mac'", "log bundle"):
            if unwanted in got:
                print(f"self-test: {unwanted} reported\n{got}")
                return 1
    print("self-test: the planted texts were found, the allowed ones and the comments were not")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = hits(root)
    if found:
        print("Texts that speak of another system:")
        for h in found:
            print("  " + h)
        return 1
    print("texts: none speaks of another system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
