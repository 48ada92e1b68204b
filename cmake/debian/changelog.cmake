# kestrune_debian_changelog(NEWS OUTPUT): writes the Debian changelog of the package from
# NEWS.md, one entry per release, newest first:
#   ## 1.0.0 (2026-12-18)          kestrune (1.0.0) unstable; urgency=medium
#                           ->
#   - A change that                  * A change that
#     goes on here.                    goes on here.
#                                   -- MAINTAINER  Fri, 18 Dec 2026 00:00:00 +0000
# Other lines (the title, comments, empty lines) are left out. The newest release must be the
# project's version, so that the package and its changelog agree, and the releases must come
# in order: each one's version below the one above it, and its date not after it.
#
# Releases may share a date, but not a time: lintian refuses a package whose newest entry is no
# later than the one below it (latest-changelog-entry-without-new-date). So each entry's time is
# midnight of its date plus one second for each older release of that date: the newest of a day
# is the latest, and the times depend only on NEWS.md.
function(kestrune_debian_changelog news output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${news})
  file(READ ${news} text)
  # Every release's date, newest first, for the seconds above.
  string(REGEX MATCHALL "\n## [0-9][^ \n]* \\([0-9]+-[0-9]+-[0-9]+\\)\n" headings "\n${text}")
  set(older_dates "")
  foreach(heading IN LISTS headings)
    string(REGEX MATCH "\\(([0-9]+-[0-9]+-[0-9]+)\\)" ignored "${heading}")
    list(APPEND older_dates ${CMAKE_MATCH_1})
  endforeach()
  set(changelog "")
  set(trailer "")
  set(newest "")
  set(previous_version "")
  set(previous_date "")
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
      set(day ${CMAKE_MATCH_2})
      if(previous_version AND NOT version VERSION_LESS previous_version)
        message(FATAL_ERROR "${news}: release ${version} is listed below ${previous_version}: "
          "list the releases newest first")
      endif()
      if(previous_date AND day STRGREATER previous_date)
        message(FATAL_ERROR "${news}: release ${version} (${day}) is dated after the release "
          "above it, ${previous_version} (${previous_date})")
      endif()
      list(REMOVE_AT older_dates 0)
      set(same_day 0)
      foreach(older IN LISTS older_dates)
        if(older STREQUAL day)
          math(EXPR same_day "${same_day} + 1")
        endif()
      endforeach()
      execute_process(COMMAND date -u -d "${day}" +%s
        OUTPUT_VARIABLE midnight OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      math(EXPR seconds "${midnight} + ${same_day}")
      execute_process(COMMAND date -u -R -d "@${seconds}"
        OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      if(NOT newest)
        set(newest ${version})
      endif()
      set(previous_version ${version})
      set(previous_date ${day})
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
