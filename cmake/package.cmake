# A Debian package of everything cmake --install puts in place (cpack -G DEB,
# or the package target). Its dependencies are worked out by dpkg-shlibdeps
# from the libraries the program and the shared libraries link against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "the tolvane authors")
set(CPACK_PACKAGE_CONTACT "the tolvane authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "universal kriging of PLSS section responses onto target points")
set(CPACK_PACKAGE_DESCRIPTION
  "tolvane spreads response values known at PLSS section centroids onto a list of target points by universal kriging and writes them as a fixed-column comma-separated table. The package also holds the kriging engine, utility and text record libraries with their headers, CMake and pkg-config files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# With BUILD_SHARED_LIBS the program needs the package's own libraries, which
# dpkg-shlibdeps must find beside it rather than in an installed package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/textio
  ${PROJECT_BINARY_DIR}/utl ${PROJECT_BINARY_DIR}/krige)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# With the Python module, it is a package of its own beside the tool's:
# python3-tolvane, with the module and nothing else.
if(TOLVANE_PYTHON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified python)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME tolvane)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tolvane)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.${Python3_VERSION_MINOR}), python3 (<< 3.${python_next_minor}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python module of tolvane: universal kriging from NumPy arrays, bit for bit as the tool")
endif()
include(CPack)
