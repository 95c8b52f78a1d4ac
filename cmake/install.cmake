# What cmake --install puts where: the program, the three libraries with their
# public headers and the version header, a CMake package (find_package(tolvane)
# gives tolvane::textio, tolvane::utl, tolvane::krige), a pkg-config file, the
# man page and the documents a distribution ships.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVANE_LIBS textio utl krige)

configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in
  ${PROJECT_BINARY_DIR}/include/tolvane/version.hpp @ONLY)

foreach(lib IN LISTS TOLVANE_LIBS)
  # Installed as libtolvane-<lib>: the short names alone would clash with other
  # libraries in a shared library folder.
  set_target_properties(${lib} PROPERTIES
    OUTPUT_NAME tolvane-${lib}
    EXPORT_NAME ${lib}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${lib} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(tolvane::${lib} ALIAS ${lib})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${lib}/include/tolvane
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

# Every program of a shared build, in whichever folder it is made, finds the
# libraries beside it in any prefix: one set for all, so that no program is
# left to find them only where a loader path happens to point.
function(tolvane_program_rpath dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tolvane_program_rpath(${sub})
  endforeach()
endfunction()
if(BUILD_SHARED_LIBS)
  tolvane_program_rpath(${PROJECT_SOURCE_DIR})
endif()
install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${TOLVANE_LIBS} EXPORT tolvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/tolvane/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane)

set(TOLVANE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)
install(EXPORT tolvaneTargets NAMESPACE tolvane:: DESTINATION ${TOLVANE_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake INSTALL_DESTINATION ${TOLVANE_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaneConfig.cmake
  ${PROJECT_BINARY_DIR}/tolvaneConfigVersion.cmake DESTINATION ${TOLVANE_CMAKEDIR})

# The pkg-config file finds its prefix from where it lies, so it stays right
# whatever prefix cmake --install or a package gives.
file(RELATIVE_PATH TOLVANE_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tolvane.pc.in ${PROJECT_BINARY_DIR}/tolvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_BINARY_DIR}/man/tolvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The documents with what the README points to, so that its references hold
# where it is installed too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/HACKING.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "*.txt" PATTERN "*.py" PATTERN "*.svg" PATTERN "*.md")
