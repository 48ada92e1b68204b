# `cmake --build build --target dist` makes build/kestrune-VERSION.tar.gz: exactly the files
# tracked in the commit checked out (HEAD; changes not yet committed are not in it), under
# kestrune-VERSION/. git archive stamps every file with the commit's time and gzips without a
# name or time, so the same commit always gives the same tarball. A tree unpacked from such a
# tarball is no git checkout and has no `dist` target.
if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_program(KESTRUNE_GIT git REQUIRED)
  set(KESTRUNE_DIST_NAME kestrune-${PROJECT_VERSION})
  add_custom_target(dist
    COMMAND ${KESTRUNE_GIT} -C ${PROJECT_SOURCE_DIR} archive --format=tar.gz
      --prefix=${KESTRUNE_DIST_NAME}/ -o ${CMAKE_CURRENT_BINARY_DIR}/${KESTRUNE_DIST_NAME}.tar.gz
      HEAD
    COMMENT "Making ${KESTRUNE_DIST_NAME}.tar.gz from the files tracked in HEAD"
    VERBATIM)
endif()
