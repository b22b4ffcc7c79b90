"""How a process a test started ended: a test fails when one of its children ended otherwise
than the test meant (a crash, an unexpected exit status) or wrote a sanitizer report on its
standard error, even when every reply it gave looked right."""
import signal

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                     "ERROR: LeakSanitizer")
REPORT_LINES = 60


def describe(returncode):
    """Popen's return code in words: "exited with status 3", "killed by signal 15 (SIGTERM)"."""
    if returncode is not None and returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "unknown"
        return f"killed by signal {-returncode} ({name})"
    return f"exited with status {returncode}"


def sanitizer_report(text):
    """The sanitizer report in text (from its first line on, cut after a few dozen lines), or ""."""
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if any(marker in line for marker in SANITIZER_MARKERS):
            return "\n".join(lines[index:index + REPORT_LINES])
    return ""


def end_problem(name, returncode, stderr_text, expected=0):
    """What was wrong with the way the process called name ended, or "" when nothing was."""
    problems = []
    if returncode != expected:
        problems.append(f"{name} {describe(returncode)}, expected: {describe(expected)}")
    report = sanitizer_report(stderr_text)
    if report:
        problems.append(f"{name} wrote a sanitizer report:\n{report}")
    return "\n".join(problems)


def check_end(name, returncode, stderr_text, expected=0):
    """Fails the running test (AssertionError) when the process did not end as expected."""
    problem = end_problem(name, returncode, stderr_text, expected)
    if problem:
        raise AssertionError(problem)
