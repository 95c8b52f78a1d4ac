# cmake -DBUILD=<build tree> -DWORK=<scratch dir> -DCONSUMER=<source> -DCXX=<compiler>
#       -DVERSION=<x.y.z> -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

foreach(f bin/tolvane include/tolvane/version.hpp include/tolvane/textio/textio.hpp
    include/tolvane/utl/utl.hpp include/tolvane/krige/krige.hpp share/man/man1/tolvane.1
    bin/tolvane-report share/man/man1/tolvane-report.1 bin/tolvane-factors bin/tolvane-apply
    share/man/man1/tolvane-factors.1 share/man/man1/tolvane-apply.1)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# What the installed README points to is installed beside it: its links and
# images, and the documents and example files it names.
set(docdir ${prefix}/share/doc/tolvane)
file(READ ${docdir}/README.md readme)
# (No square bracket in a match: a CMake list would not split there.)
string(REGEX MATCHALL "\\((examples/[^) ]+)\\)|`([A-Z][A-Za-z]*\\.md|LICENSE|examples/[^` ]*)`"
  refs "${readme}")
if(NOT refs)
  message(FATAL_ERROR "no references found in ${docdir}/README.md")
endif()
foreach(ref IN LISTS refs)
  string(REGEX REPLACE "^\\(|\\)$|`" "" ref "${ref}")
  if(NOT EXISTS ${docdir}/${ref})
    message(FATAL_ERROR "the installed README points to ${ref}, which is not installed")
  endif()
endforeach()
file(GLOB_RECURSE private RELATIVE ${prefix} ${prefix}/include/*/internal/*)
if(private)
  message(FATAL_ERROR "internal headers installed: ${private}")
endif()

# Shared libraries are found by their versioned SONAME.
file(GLOB_RECURSE shared ${prefix}/*libtolvane-textio.so*)
if(shared)
  file(GLOB_RECURSE soname ${prefix}/*libtolvane-textio.so.1)
  if(NOT soname)
    message(FATAL_ERROR "no libtolvane-textio.so.1 among ${shared}")
  endif()
  run(objdump -p ${soname})
  if(NOT out MATCHES "SONAME +libtolvane-textio\\.so\\.1\n")
    message(FATAL_ERROR "SONAME of ${soname}:\n${out}")
  endif()
endif()

# Each installed program starts from the prefix alone, with no loader path:
# a shared build's libraries are found beside it.
unset(ENV{LD_LIBRARY_PATH})
file(GLOB programs ${prefix}/bin/*)
foreach(prog IN LISTS programs)
  get_filename_component(name ${prog} NAME)
  execute_process(COMMAND ${prog} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n")
    message(FATAL_ERROR "${prog} --version ended with ${rc}, wrote:\n${out}${err}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/build)

file(GLOB_RECURSE pc ${prefix}/*/tolvane.pc)
set(ENV{PKG_CONFIG_PATH} "")
get_filename_component(pcdir "${pc}" DIRECTORY)
run(pkg-config --with-path=${pcdir} --modversion tolvane)
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config gives version ${out}")
endif()
# The same program built with what pkg-config gives, and linked statically or
# with the shared libraries found through the prefix.
run(pkg-config --with-path=${pcdir} --cflags --libs tolvane)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CXX} -std=c++20 ${CONSUMER}/consumer.cpp -o ${WORK}/consumer_pc ${flags})
set(ENV{LD_LIBRARY_PATH} "${pcdir}/..")

foreach(prog ${WORK}/build/consumer ${WORK}/consumer_pc)
  # execute_process gives the line end CR LF as a line feed.
  execute_process(COMMAND ${prog} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "tolvane ${VERSION}  20.000  25.000  7\n")
    message(FATAL_ERROR "${prog} ended with ${rc}, wrote:\n${out}")
  endif()
endforeach()
