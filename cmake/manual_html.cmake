# cmake -DMANDOC=... -DPAGE=... -DSTYLE=... -DOUTPUT=... -P cmake/manual_html.cmake
#
# One manual page as HTML: mandoc renders the configured page PAGE with the stylesheet STYLE (a
# name beside the page), and every reference to another page of the manual, "<b>NAME</b>(N)",
# becomes a link to that page's HTML. mandoc links only mdoc's .Xr references (-Oman=); these
# pages are man(7), whose references are bold names with a section. A page counts as one of the
# manual when its configured source NAME.N lies beside PAGE; a reference to the page itself stays
# as it is. The output depends only on the pages.
execute_process(COMMAND ${MANDOC} -man -Thtml -Ostyle=${STYLE} ${PAGE}
  OUTPUT_VARIABLE html COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(folder ${PAGE} DIRECTORY)
get_filename_component(self ${PAGE} NAME)
string(REGEX MATCHALL "<b>[A-Za-z0-9_.+-]+</b>\\([0-9][a-z]*\\)" references "${html}")
list(REMOVE_DUPLICATES references)
foreach(reference IN LISTS references)
  string(REGEX MATCH "^<b>(.+)</b>\\((.+)\\)$" ignored "${reference}")
  set(target "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
  if(NOT target STREQUAL self AND EXISTS ${folder}/${target})
    string(REPLACE "${reference}" "<a href=\"${target}.html\">${reference}</a>" html "${html}")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${html}")
