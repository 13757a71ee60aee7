"""A command-line script: it reads its own arguments, changes the process's settings as scripts
do, and ends with the status of its main function."""

import argparse
import os
import sys
import warnings

import numpy as np
import pandas as pd


def main() -> int:
    parser = argparse.ArgumentParser(description="Summarise a few numbers")
    parser.add_argument("--rows", type=int, default=4)
    options = parser.parse_args()
    warnings.simplefilter("error")
    np.seterr(all="raise")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "no_such_folder"))
    sys.argv.append("--changed")
    os.chdir(os.path.dirname(os.path.abspath(__file__)) + os.sep + os.pardir)
    table = pd.DataFrame({"value": np.arange(options.rows, dtype=float)})
    print("argparse script rows:", len(table))
    return 0


if __name__ == "__main__":
    sys.exit(main())
