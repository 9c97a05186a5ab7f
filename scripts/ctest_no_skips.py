"""Fails when ctest's JUnit report (ctest --output-junit REPORT) holds a test that did not run.

ctest counts a test that skips (GTEST_SKIP) as passed and exits with 0, so that a check which a change
quietly turned into a skip would pass unseen. No C++ test is expected to skip in any of the builds that
scripts/test.sh tests; each one that does is listed with the reason it gave.
    python scripts/ctest_no_skips.py REPORT
"""

import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    """The message of a GTEST_SKIP() in the test's output: the lines between "file:line: Skipped" and
    GoogleTest's "[  SKIPPED ]" line."""
    lines = (output or "").splitlines()
    start = next((i + 1 for i, line in enumerate(lines) if line.endswith(": Skipped")), len(lines))
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("[  SKIPPED ]")), len(lines))
    return " ".join(lines[start:end]).strip() or "no reason given"


def main():
    report = sys.argv[1]
    not_run = [
        case
        for case in ElementTree.parse(report).getroot().iter("testcase")
        if case.get("status") not in ("run", "fail")
    ]
    for case in not_run:
        print(
            f"{case.get('name')} did not run ({case.get('status')}): {reason(case.findtext('system-out'))}",
            file=sys.stderr,
        )
    if not_run:
        print(f"ctest: {len(not_run)} test(s) did not run, where every test should (report: {report})", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
