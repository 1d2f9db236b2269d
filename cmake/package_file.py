"""Prints the folder that holds FILE among the files of the installed Python distribution DIST, for
CMake to find a C++ library inside its package.

    python cmake/package_file.py DIST FILE
"""
import sys
from importlib import metadata


def main(dist, name):
    try:
        found = metadata.distribution(dist)
    except metadata.PackageNotFoundError:
        sys.exit(f"The Python package {dist} is not installed for {sys.executable}. pip installs it when it builds "
                 "the module (pip install .); to build without pip's build isolation, install the build "
                 "requirements of pyproject.toml first: python -m pip install $(python scripts/build_requires.py)")
    for f in found.files or ():
        if f.name == name:
            print(found.locate_file(f).resolve().parent)
            return
    sys.exit(f"The Python package {dist} {found.version} holds no {name}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
