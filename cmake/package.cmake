# A Debian package of everything cmake --install puts in place (cpack -G DEB,
# or the package target). Its dependencies are worked out by dpkg-shlibdeps
# from the libraries the program and the shared libraries link against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "the tolvane authors")
# The package's Maintainer field needs an address: set this to a real one
# where the package is built for others (cmake -DTOLVANE_PACKAGE_MAINTAINER=...).
set(TOLVANE_PACKAGE_MAINTAINER "the tolvane authors <tolvane@example.org>" CACHE STRING
  "Maintainer of the Debian package: name <e-mail address>")
set(CPACK_PACKAGE_CONTACT "${TOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "universal kriging of PLSS section responses onto target points")
set(CPACK_PACKAGE_DESCRIPTION
  "tolvane spreads response values known at PLSS section centroids onto a list
of target points by universal kriging and writes them as a fixed-column
comma-separated table; tolvane-report tells how far the values can be
trusted. The package also holds the kriging engine, utility and text record
libraries with their headers, CMake and pkg-config files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# With BUILD_SHARED_LIBS the program needs the package's own libraries, which
# dpkg-shlibdeps must find beside it rather than in an installed package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/textio
  ${PROJECT_BINARY_DIR}/utl ${PROJECT_BINARY_DIR}/krige)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Without dpkg-shlibdeps (dpkg-dev) CPack builds the package with no
# Depends at all and says nothing.
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS_PROGRAM)
  message(WARNING "dpkg-shlibdeps (Debian package dpkg-dev) not found: a Debian package "
    "built here would have no Depends")
endif()
# What Debian's policy asks of the files: stripped programs and libraries,
# compressed manual pages, a changelog and a copyright file.
set(CPACK_STRIP_FILES ON)
# Shared libraries in /usr/lib: the loader's cache is rebuilt once dpkg has
# put them in place.
if(BUILD_SHARED_LIBS)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()
set(CPACK_TOLVANE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_files.cmake)
# With the Python module, it is a package of its own beside the tool's:
# python3-tolvane, with the module and nothing else.
if(TOLVANE_PYTHON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified python)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME tolvane)
  # A component's package takes its component's description, not the project's.
  set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tolvane)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.${Python3_VERSION_MINOR}), python3 (<< 3.${python_next_minor}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python module of tolvane: universal kriging from NumPy arrays, bit for bit as the tool")
endif()
include(CPack)
