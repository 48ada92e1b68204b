# What `cpack` makes: from a Linux build the Debian package kestrune_VERSION_ARCH.deb, from the
# Windows build kestrune-VERSION-win64.zip; and the `dist` target's source tarball
# kestrune-VERSION.tar.gz. Every one carries LICENSE, and every one is reproducible: built from
# the same commit with the same SOURCE_DATE_EPOCH, the bytes are the same (CPack stamps every
# file with SOURCE_DATE_EPOCH; the manual pages and the changelog are gzipped without a name or
# time).

# KESTRUNE_LICENSE, KESTRUNE_COPYRIGHT_HOLDER and KESTRUNE_VENDOR come from LICENSE, read in
# cmake/programs.cmake.
set(KESTRUNE_MAINTAINER "Kestrune developers <maintainers@kestrune.org>")

set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "${KESTRUNE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Sets the frame size and frame rate of uncompressed SWF movies in place")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The folders a package holds are 0755 whatever the umask. (The .deb's own members still take
# their mode from the umask: build packages with umask 022, as Debian's tools do.)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A zip stores local times: cpack runs in UTC, so the zip is the same in every time zone.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The extended description under the summary: one paragraph, lines of at most 80 characters.
  set(CPACK_PACKAGE_DESCRIPTION "Kestrune rewrites the FrameSize and FrameRate fields in the header of an
uncompressed (FWS) SWF movie, in place, at the same path, and corrects the
FileLength field by the change in header size. Kestrune-unpack turns a
compressed movie (CWS, zlib, or ZWS, LZMA) into the uncompressed movie it
holds, and Kestrune-pack compresses it again, with zlib on every core or with
LZMA, so that a compressed movie is changed with three commands.
Kestrune-info shows what the header of any SWF movie says, for one movie or a
whole archive, as text or JSON Lines, and with --check whether it is whole.
They are made for scripts: every message goes to standard output, the exit
status says what the movie holds, and at every moment the path holds either
the complete old movie or the complete new one.")

  # /usr/share/doc/kestrune: the copyright in Debian's machine-readable format (the license
  # text of LICENSE, each line indented, empty lines as " .") and the changelog made from
  # NEWS.md.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
  string(FIND "${KESTRUNE_LICENSE}" "Permission" license_start)
  string(SUBSTRING "${KESTRUNE_LICENSE}" ${license_start} -1 license_text)
  string(STRIP "${license_text}" license_text)
  string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REPLACE "\n" "\n " KESTRUNE_LICENSE_TEXT " ${license_text}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright DESTINATION ${doc_dir})

  # lintian info tag left: hardening-no-fortify-functions, for Kestrune, Kestrune-unpack and
  # Kestrune-pack. They are built with _FORTIFY_SOURCE=2 (CMakeLists.txt), but call no C library
  # function that has a checked variant for their arguments: the movie is read and written with
  # pread and pwrite into buffers whose size is known only at run time, and its folder is found
  # through descriptors, without realpath.
  include(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.cmake)
  kestrune_debian_changelog(${PROJECT_SOURCE_DIR}/NEWS.md
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
  kestrune_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
  add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz DESTINATION ${doc_dir})
endif()
include(CPack)
