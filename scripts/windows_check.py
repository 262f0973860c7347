"""Compiles the Windows build's sources with the mingw-w64 cross compiler, syntax only.

Every source of src/ that the Windows build compiles: the portable files and windows/*.cpp in
place of posix/*.cpp. Flags (defines, include directories) come from the Linux build's
compile_commands.json, so generated headers and per-library defines are the same; third-party
headers are the Debian ones, through a directory of links that holds only header libraries
(the Windows import libraries are not needed to check syntax and types).
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

COMPILER = "x86_64-w64-mingw32-g++-posix"
HEADER_LIBS = ["nlohmann", "fmt", "boost", "yaml-cpp", "re2", "CLI", "sqlite3.h"]
MULTIARCH = "/usr/include/x86_64-linux-gnu"


def shim_dir(build):
    """A directory of links to the header libraries, with OpenSSL's and curl's multiarch parts."""
    root = os.path.join(build, "windows-check", "include")
    os.makedirs(root, exist_ok=True)
    for name in HEADER_LIBS:
        link = os.path.join(root, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join("/usr/include", name), link)
    for lib in ["openssl", "curl"]:
        d = os.path.join(root, lib)
        os.makedirs(d, exist_ok=True)
        for base in [os.path.join("/usr/include", lib), os.path.join(MULTIARCH, lib)]:
            if not os.path.isdir(base):
                continue
            for f in os.listdir(base):
                link = os.path.join(d, f)
                if not os.path.lexists(link):
                    os.symlink(os.path.join(base, f), link)
    return root


def flags_of(command):
    out = []
    for tok in shlex.split(command):
        if tok.startswith("-I"):
            out.append(tok)
        elif tok.startswith("-D"):
            out.append("-DFMT_HEADER_ONLY" if tok == "-DFMT_SHARED" else tok)
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(source, "src") + os.sep
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
    by_dir = {}   # library folder -> flags of one of its files
    files = {}    # file -> flags
    for e in entries:
        f = os.path.abspath(e["file"])
        if not f.startswith(src):
            continue
        fl = flags_of(e["command"])
        d = os.path.dirname(f)
        if os.path.basename(d) == "posix":
            d = os.path.dirname(d)
        else:
            files[f] = fl
        by_dir.setdefault(d, fl)
    for d, fl in by_dir.items():
        wd = os.path.join(d, "windows")
        if os.path.isdir(wd):
            for name in sorted(os.listdir(wd)):
                if name.endswith(".cpp"):
                    files[os.path.join(wd, name)] = fl
    shim = shim_dir(build)
    base = [COMPILER, "-std=c++23", "-fsyntax-only", "-Wall", "-Wextra",
            "-D_WIN32_WINNT=0x0A00", "-DWIN32_LEAN_AND_MEAN", "-I" + shim]

    def check(item):
        f, fl = item
        r = subprocess.run(base + fl + [f], capture_output=True, text=True)
        return f, r.returncode, r.stderr

    failed = 0
    jobs = int(os.environ.get("JOBS", "2"))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for f, rc, err in pool.map(check, sorted(files.items())):
            rel = os.path.relpath(f, source)
            if rc != 0:
                failed += 1
                print(f"FAIL {rel}\n{err}", flush=True)
            elif err.strip():
                print(f"warn {rel}\n{err}", flush=True)
    windows = sum(1 for f in files if os.sep + "windows" + os.sep in f)
    print(f"windows check: {len(files)} files ({windows} Windows-only), {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
