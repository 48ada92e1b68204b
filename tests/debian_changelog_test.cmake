# cmake -DCHANGELOG_SCRIPT=cmake/debian/changelog.cmake -DWORK=FOLDER -P tests/debian_changelog_test.cmake
#
# The Debian changelog made from NEWS.md, case by case: each case is a NEWS.md of its own, and
# either the entries' trailer times, newest first, or the start of the refusal it must get.
# Each case runs in a cmake process of its own, since a refusal ends the process.

set(cases one_release_a_day two_releases_of_one_date three_releases_two_of_one_date
  older_version_listed_first release_dated_after_the_one_above)

set(one_release_a_day_news "1.1.0 2026-12-19|1.0.0 2026-12-18")
set(one_release_a_day_times
  "Sat, 19 Dec 2026 00:00:00 +0000|Fri, 18 Dec 2026 00:00:00 +0000")

set(two_releases_of_one_date_news "1.1.0 2026-12-18|1.0.0 2026-12-18")
set(two_releases_of_one_date_times
  "Fri, 18 Dec 2026 00:00:01 +0000|Fri, 18 Dec 2026 00:00:00 +0000")

set(three_releases_two_of_one_date_news "1.2.0 2026-12-20|1.1.0 2026-12-18|1.0.0 2026-12-18")
set(three_releases_two_of_one_date_times "Sun, 20 Dec 2026 00:00:00 +0000|\
Fri, 18 Dec 2026 00:00:01 +0000|Fri, 18 Dec 2026 00:00:00 +0000")

set(older_version_listed_first_news "1.0.0 2026-12-18|1.1.0 2026-12-19")
set(older_version_listed_first_refusal "NEWS.md: release 1.1.0 is listed below 1.0.0")

set(release_dated_after_the_one_above_news "1.1.0 2026-12-17|1.0.0 2026-12-18")
set(release_dated_after_the_one_above_refusal
  "NEWS.md: release 1.0.0 (2026-12-18) is dated after the release above it")

# The item of every release: ";", "[" and "\" must come through as they are.
set(item "- A change; with [brackets] and a \\ backslash,\n  on two lines.\n")
set(expected_item "  * A change; with [brackets] and a \\ backslash,\n    on two lines.\n")

file(WRITE ${WORK}/driver.cmake "
set(KESTRUNE_MAINTAINER \"Kestrune developers <maintainers@kestrune.org>\")
include(${CHANGELOG_SCRIPT})
kestrune_debian_changelog(\${NEWS} \${OUTPUT})
")

foreach(case IN LISTS cases)
  set(folder ${WORK}/${case})
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  string(REPLACE "|" ";" releases "${${case}_news}")
  set(news "# News\n")
  set(newest "")
  foreach(release IN LISTS releases)
    string(REPLACE " " ";" fields "${release}")
    list(GET fields 0 version)
    list(GET fields 1 date)
    if(NOT newest)
      set(newest ${version})
    endif()
    string(APPEND news "\n## ${version} (${date})\n\n${item}")
  endforeach()
  file(WRITE ${folder}/NEWS.md "${news}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DPROJECT_VERSION=${newest} -DNEWS=${folder}/NEWS.md
    -DOUTPUT=${folder}/changelog -P ${WORK}/driver.cmake
    WORKING_DIRECTORY ${folder} RESULT_VARIABLE status ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")

  set(wrong "")
  if(DEFINED ${case}_refusal)
    string(FIND "${errors}" "${${case}_refusal}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      set(wrong "expected the refusal \"${${case}_refusal}\", got status ${status}: ${errors}")
    endif()
  elseif(NOT status EQUAL 0)
    set(wrong "refused: ${errors}")
  else()
    file(READ ${folder}/changelog changelog)
    string(REGEX MATCHALL "\n -- [^\n]*  ([^\n]*)" trailers "${changelog}")
    set(times "")
    foreach(trailer IN LISTS trailers)
      string(REGEX REPLACE ".*  " "" time "${trailer}")
      list(APPEND times "${time}")
    endforeach()
    string(REPLACE ";" "|" times "${times}")
    string(FIND "${changelog}" "${expected_item}" item_at)
    if(NOT times STREQUAL ${case}_times)
      set(wrong "times \"${times}\", expected \"${${case}_times}\"")
    elseif(item_at EQUAL -1)
      set(wrong "the item is not kept as it is:\n${changelog}")
    endif()
  endif()
  if(wrong)
    message(SEND_ERROR "${case}: ${wrong}")
  else()
    message(STATUS "${case}: as expected")
  endif()
endforeach()
