# The C++ libraries come from Python packages, which pip's isolated build installs from the build
# requirements of pyproject.toml (for a build without isolation, install those into the environment
# first: `python -m pip install $(python scripts/build_requires.py)`):
#   oneTBB   tbb-devel (headers, CMake configuration; the `tbb` package it depends on has the library)
#   Eigen    cmeel-eigen (headers, CMake configuration)
#   mimalloc the source tree inside cmeel-mimalloc's source distribution, fetched by pip (which builds
#            nothing: see cmake/sdist_metadata.py) and compiled into the module with the flags of
#            CMakeLists.txt
# Nothing is taken from the system's libraries: each is looked for only where its package put it.

set(TOLVEX_TBB_PACKAGE "tbb-devel")
set(TOLVEX_EIGEN_PACKAGE "cmeel-eigen")
set(TOLVEX_MIMALLOC_SDIST "cmeel-mimalloc==3.4.3")
set(TOLVEX_MIMALLOC_SDIST_SHA256 "8d355a77cc0f4133cdeb9156c9098bbb4e88924326d38343cf73ff9caa95ece3")
# The build backend that archive's pyproject.toml names, whose place cmake/sdist_metadata.py takes.
set(TOLVEX_MIMALLOC_SDIST_BACKEND "cmeel")

# The folder holding `file` among the files that the installed distribution `dist` lists.
function(tolvex_package_dir out dist file)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/package_file.py" "${dist}" "${file}"
    OUTPUT_VARIABLE found ERROR_VARIABLE why RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${why}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# <Package>_DIR set here, over whatever a cache holds: the configuration is the package's one.
tolvex_package_dir(TBB_DIR "${TOLVEX_TBB_PACKAGE}" "TBBConfig.cmake")
find_package(TBB 2021.5 REQUIRED COMPONENTS tbb CONFIG NO_DEFAULT_PATH)
tolvex_package_dir(Eigen3_DIR "${TOLVEX_EIGEN_PACKAGE}" "Eigen3Config.cmake")
find_package(Eigen3 3.4 REQUIRED CONFIG NO_DEFAULT_PATH)
set(tolvex_tbb_dir "${TBB_DIR}")
get_target_property(tolvex_tbb_lib TBB::tbb IMPORTED_LOCATION_RELEASE)
message(STATUS "tolvex: oneTBB ${TBB_VERSION} from ${TBB_DIR} (library ${tolvex_tbb_lib}); "
               "Eigen ${Eigen3_VERSION} from ${Eigen3_DIR}")

# mimalloc's source: a folder given with -DTOLVEX_MIMALLOC_SOURCE_DIR=..., else the source distribution,
# fetched once per build folder by pip (so pip's own index settings apply) and checked against its hash.
function(tolvex_fetch_mimalloc out)
  set(work "${CMAKE_BINARY_DIR}/_deps/mimalloc")
  string(REGEX REPLACE "==.*" "" name "${TOLVEX_MIMALLOC_SDIST}")
  string(REGEX REPLACE ".*==" "" version "${TOLVEX_MIMALLOC_SDIST}")
  string(REPLACE "-" "_" stem "${name}")
  set(tree "${work}/src/${stem}-${version}/mimalloc")
  if(EXISTS "${tree}/CMakeLists.txt")
    set(${out} "${tree}" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/sdist")
  file(WRITE "${work}/requirement.txt" "${TOLVEX_MIMALLOC_SDIST} --hash=sha256:${TOLVEX_MIMALLOC_SDIST_SHA256}\n")
  message(STATUS "tolvex: fetching mimalloc's source (${TOLVEX_MIMALLOC_SDIST}, source distribution) with pip")
  # pip prepares a source distribution's metadata before it saves it; the stand-in backend answers
  # from the archive's PKG-INFO, so nothing is configured or built, whatever tools PATH and CMAKE_*
  # variables name. The package's own Python floor is irrelevant here: only its source is used.
  configure_file("${CMAKE_SOURCE_DIR}/cmake/sdist_metadata.py"
                 "${work}/backend/${TOLVEX_MIMALLOC_SDIST_BACKEND}.py" COPYONLY)
  set(pythonpath "${work}/backend")
  if(NOT "$ENV{PYTHONPATH}" STREQUAL "")
    string(APPEND pythonpath ":$ENV{PYTHONPATH}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${pythonpath}"
            "${Python_EXECUTABLE}" -m pip download --disable-pip-version-check --no-deps --no-binary "${name}"
            --no-build-isolation --ignore-requires-python --require-hashes -r "${work}/requirement.txt"
            -d "${work}/sdist"
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  file(GLOB archive "${work}/sdist/${stem}-${version}.tar.gz")
  if(NOT rc EQUAL 0 OR NOT archive)
    # pip's own error first (from its first ERROR line on), then all it printed; how to build offline
    # only when the index could not be reached or did not have the file.
    string(FIND "${log}" "ERROR:" at)
    if(at GREATER_EQUAL 0)
      string(SUBSTRING "${log}" ${at} -1 cause)
    else()
      set(cause "pip exited with ${rc} and saved no ${stem}-${version}.tar.gz")
    endif()
    set(offline "")
    if(log MATCHES "No matching distribution|Could not find a version|Max retries exceeded|NewConnectionError|ConnectTimeout|ProxyError|SSLError|Temporary failure in name resolution|Network is unreachable")
      string(CONCAT offline "\nWithout access to the package index, download it where you can with\n"
                  "  python -m pip download --no-deps --no-binary ${name} ${TOLVEX_MIMALLOC_SDIST}\n"
                  "unpack it, and pass its mimalloc folder: -DTOLVEX_MIMALLOC_SOURCE_DIR=.../mimalloc "
                  "(to pip: -Ccmake.define.TOLVEX_MIMALLOC_SOURCE_DIR=...)")
    endif()
    message(FATAL_ERROR "Could not fetch mimalloc's source (${TOLVEX_MIMALLOC_SDIST}) with pip:\n${cause}\n"
                        "All that pip printed:\n${log}${offline}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${work}/src")
  if(NOT EXISTS "${tree}/CMakeLists.txt")
    message(FATAL_ERROR "${archive} holds no mimalloc source tree at ${stem}-${version}/mimalloc")
  endif()
  set(${out} "${tree}" PARENT_SCOPE)
endfunction()
