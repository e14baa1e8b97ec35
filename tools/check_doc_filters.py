#!/usr/bin/env python3
"""Every test filter that the README or docs/ shows selects at least one test.

GoogleTest runs nothing, and passes, when a filter matches no test: a reader
who copies a shown command would think it checked something. Each
`<binary> ... --gtest_filter=<filter>` of the pages is listed with the built
binary of the release build folder.

    tools/check_doc_filters.py [BUILD_DIR]      (default build/release)
"""
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
SHOWN = re.compile(r"(?:build/[\w.-]+/)?(?:app/)?(?P<binary>\w+_tests)\b[^`\n]*?--gtest_filter=(?P<q>['\"]?)(?P<filter>[^'\"\s`]+)(?P=q)")


def binary_path(name):
    for candidate in (os.path.join(BUILD, name), os.path.join(BUILD, "app", name)):
        if os.path.exists(candidate):
            return candidate
    return None


def main():
    pages = [os.path.join(ROOT, "README.md"), *sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))]
    shown = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                for match in SHOWN.finditer(line):
                    shown.append((os.path.relpath(page, ROOT), number, match["binary"], match["filter"]))
    failed = 0
    for page, line, binary, test_filter in shown:
        path = binary_path(binary)
        if path is None:
            print(f"{page}:{line}: {binary} is not built in {BUILD}")
            failed += 1
            continue
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        listed = subprocess.run([path, "--gtest_list_tests", f"--gtest_filter={test_filter}"],
                                capture_output=True, text=True, env=env)
        tests = [l for l in listed.stdout.splitlines() if l.startswith("  ")]
        if listed.returncode != 0 or not tests:
            print(f"{page}:{line}: {binary} --gtest_filter='{test_filter}' selects no test")
            failed += 1
    print(f"check_doc_filters: {len(shown)} filters shown, {failed} select nothing")
    return 1 if failed or not shown else 0


if __name__ == "__main__":
    sys.exit(main())
