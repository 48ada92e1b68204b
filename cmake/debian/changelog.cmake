# kestrune_debian_changelog(NEWS OUTPUT): writes the Debian changelog of the package from
# NEWS.md, one entry per release, newest first:
#   ## 1.0.0 (2026-12-18)          kestrune (1.0.0) unstable; urgency=medium
#                           ->
#   - A change that                  * A change that
#     goes on here.                    goes on here.
#                                   -- MAINTAINER  Fri, 18 Dec 2026 00:00:00 +0000
# Other lines (the title, comments, empty lines) are left out. The newest release must be the
# project's version, so that the package and its changelog agree.
function(kestrune_debian_changelog news output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${news})
  file(READ ${news} text)
  set(changelog "")
  set(trailer "")
  set(newest "")
  # Line by line without a CMake list, so that ";", "[" or "\\" in the text stay as they are.
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR next "${end} + 1")
      string(SUBSTRING "${text}" ${next} -1 text)
    endif()
    if(line MATCHES "^## ([0-9][^ ]*) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
      set(version ${CMAKE_MATCH_1})
      execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}"
        OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      if(NOT newest)
        set(newest ${version})
      endif()
      string(APPEND changelog "${trailer}kestrune (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${KESTRUNE_MAINTAINER}  ${date}\n\n")
    elseif(trailer AND line MATCHES "^- (.*)$")
      string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
    elseif(trailer AND line MATCHES "^  ([^ ].*)$")
      string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
    endif()
  endwhile()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${news}: the newest release is \"${newest}\", but the project's "
      "version is ${PROJECT_VERSION}: add its entry, headed \"## ${PROJECT_VERSION} (YYYY-MM-DD)\"")
  endif()
  string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}${trailer}")
  # Rewritten only when it changes, so that the gzipped copy is not remade on every configure.
  file(WRITE ${output}.new "${changelog}")
  configure_file(${output}.new ${output} COPYONLY)
  file(REMOVE ${output}.new)
endfunction()
