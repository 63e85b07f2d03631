#!/usr/bin/python3
"""Runs one unittest module for ctest, from the current folder (as `python3 -m unittest -v`
would), and passes only when every test in it ran and passed. unittest itself exits with 0
when a module holds no test or when tests were skipped, so that a test lost to a rename, an
import that went wrong or a skip left in place would read as green; here each of those fails.

Usage: run_unittest.py MODULE
"""
import os
import sys
import unittest


def main(argv):
    if len(argv) != 1:
        sys.exit("usage: run_unittest.py MODULE")
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[0])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    faults = []
    if result.testsRun == 0:
        faults.append(f"{argv[0]} ran no test")
    faults += [f"skipped: {test.id()}: {why}" for test, why in result.skipped]
    faults += [f"failure expected, so not a test: {test.id()}"
               for test, _ in result.expectedFailures]
    for fault in faults:
        print(f"run_unittest: {fault}")
    return 0 if result.wasSuccessful() and not faults else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
