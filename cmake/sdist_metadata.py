"""Stands in for the build backend of mimalloc's source distribution while pip downloads the archive
(cmake/python_deps.cmake copies it under the backend's module name and puts it first on PYTHONPATH).

pip asks a source distribution's backend for the package's metadata before it saves the archive; that
backend has no hook for it, so pip would build the whole package to get it: a CMake configure and build
with whatever generator, make program and compiler the environment names, for an archive of which
only the source tree is used. The name and version pip checks are in the archive's PKG-INFO already.
"""
import os
from email.parser import HeaderParser


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    with open("PKG-INFO", encoding="utf-8") as f:
        info = HeaderParser().parse(f)
    name, version = info["Name"], info["Version"]
    dist_info = "{}-{}.dist-info".format(name.replace("-", "_"), version)
    os.makedirs(os.path.join(metadata_directory, dist_info))
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write("Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version))
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    raise RuntimeError("only the source distribution is downloaded here; nothing is built")
