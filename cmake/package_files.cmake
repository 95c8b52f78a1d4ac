# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files staged for the Debian
# package, before it is built: what Debian's policy asks of a package and a
# plain cmake --install does not need. The manual pages are compressed, a
# Debian changelog goes in as changelog.gz (a native package's name for it;
# the changes themselves are in CHANGELOG.md beside it) and the licence as a
# copyright file in Debian's machine-readable format.
# The staged tree is <prefix>/..., or <component>/<prefix>/... when the
# Python module makes a package of its own beside the tool's.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB staged_docs LIST_DIRECTORIES true "${staged}/*/share/doc/tolvane"
  "${staged}/*/*/share/doc/tolvane")
file(GLOB man_pages "${staged}/*/share/man/man*/*.[1-9]" "${staged}/*/*/share/man/man*/*.[1-9]")
if(NOT staged_docs OR NOT man_pages)
  message(FATAL_ERROR "no documents or manual pages staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
list(GET staged_docs 0 docdir)

function(gzip_into source target)
  # -n: no name or time stamp in the header, so the package is the same
  # from one build to the next.
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed (${rc})")
  endif()
endfunction()

foreach(page IN LISTS man_pages)
  gzip_into("${page}" "${page}.gz")
  file(REMOVE "${page}")
endforeach()
# SOURCE_DATE_EPOCH, when set, gives the date: the same package from the same sources.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${docdir}/changelog"
  "tolvane (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${CPACK_PACKAGE_VERSION}: see CHANGELOG.md in this folder.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
gzip_into("${docdir}/changelog" "${docdir}/changelog.gz")
file(REMOVE "${docdir}/changelog")

file(READ "${CPACK_TOLVANE_SOURCE_DIR}/LICENSE" licence)
string(REGEX MATCH "Copyright \\(c\\) [^\n]*" holder "${licence}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" holder "${holder}")
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" terms "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REGEX REPLACE "\n$" "" terms "${terms}")
string(REGEX REPLACE "\n" "\n " terms "${terms}")
file(WRITE "${docdir}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: tolvane\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  " ${terms}\n")
