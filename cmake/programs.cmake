# The programs Kestrune ships and their manual pages. Each program is one kestrune_program()
# line and each manual page one kestrune_man_page() line in the top CMakeLists.txt; these
# functions give them what every release needs: installation, the Windows version resource
# and manifest, and the compressed manual page.

include(GNUInstallDirs)

# LICENSE is the one place of the copyright line, "Copyright (c) YEARS HOLDER": the version
# resource and the packages take the copyright, its holder and the vendor's name from it.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KESTRUNE_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([0-9, -]+) ([^\n]+)" KESTRUNE_COPYRIGHT
  "${KESTRUNE_LICENSE}")
if(NOT KESTRUNE_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDER\"")
endif()
set(KESTRUNE_COPYRIGHT_HOLDER "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
set(KESTRUNE_VENDOR "${CMAKE_MATCH_2}")

# kestrune_program(NAME SOURCE DESCRIPTION): the executable NAME from SOURCE, linked with the
# tool's code, installed into bin/. On Windows it carries a version resource (DESCRIPTION is
# its FileDescription) and the UTF-8 manifest.
function(kestrune_program name source description)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kestrune_tool)
  if(NOT WIN32 AND NOT KESTRUNE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The C++ runtime linked in: a run no longer loads and relocates libstdc++ and libgcc_s,
    # about a third of the start of a run that changes one small movie. It costs about 1.2 MB
    # of each program.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(WIN32)
    set(KESTRUNE_PROGRAM ${name})
    set(KESTRUNE_PROGRAM_DESCRIPTION "${description}")
    set(resource_dir ${CMAKE_CURRENT_BINARY_DIR}/resources/${name})
    configure_file(${PROJECT_SOURCE_DIR}/tool/kestrune.manifest ${resource_dir}/${name}.manifest
      @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/tool/kestrune.rc ${resource_dir}/${name}.rc @ONLY)
    target_sources(${name} PRIVATE ${resource_dir}/${name}.rc)
    set_source_files_properties(${resource_dir}/${name}.rc PROPERTIES
      OBJECT_DEPENDS ${resource_dir}/${name}.manifest)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    # A stripped install (`cpack`, `cmake --install --strip`) also drops the compilers' notes in
    # .comment, as Debian's own packages do.
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  endif()
endfunction()

# kestrune_man_page(PAGE): the manual page PAGE (man/NAME.SECTION) with @PROJECT_VERSION@ filled
# in, compressed as Debian ships manual pages (gzip -9n: no name, no time stamp, so the bytes
# depend only on the page) and installed into share/man/manSECTION. Windows has no man: there
# mandoc renders the page as HTML into doc/, and doc/index.html links every page.
function(kestrune_man_page page)
  get_filename_component(file_name ${page} NAME)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/man/${file_name})
  configure_file(${page} ${configured} @ONLY)
  if(WIN32)
    kestrune_html_page(${configured})
    return()
  endif()
  get_filename_component(extension ${page} LAST_EXT)
  string(SUBSTRING ${extension} 1 -1 section)
  kestrune_gzip(${configured} ${configured}.gz)
  add_custom_target(man_page_${file_name} ALL DEPENDS ${configured}.gz)
  install(FILES ${configured}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# The HTML manual's stylesheet, beside its pages in doc/.
set(KESTRUNE_MANUAL_STYLE ${PROJECT_SOURCE_DIR}/man/manual.css)

# kestrune_html_page(PAGE): the configured manual page PAGE as doc/NAME.SECTION.html, rendered
# by mandoc at build time with the manual's stylesheet and links to the other pages it names
# (cmake/manual_html.cmake; the output depends only on the pages), and its line in the index.
function(kestrune_html_page page)
  find_program(KESTRUNE_MANDOC mandoc REQUIRED
    DOC "mandoc, which renders the manual pages as HTML for Windows (Debian: mandoc)")
  get_filename_component(file_name ${page} NAME)
  get_filename_component(name ${page} NAME_WLE)
  get_filename_component(extension ${page} LAST_EXT)
  string(SUBSTRING ${extension} 1 -1 section)
  get_filename_component(style ${KESTRUNE_MANUAL_STYLE} NAME)
  set(html ${CMAKE_CURRENT_BINARY_DIR}/doc/${file_name}.html)
  add_custom_command(OUTPUT ${html}
    COMMAND ${CMAKE_COMMAND} -DMANDOC=${KESTRUNE_MANDOC} -DPAGE=${page} -DSTYLE=${style}
      -DOUTPUT=${html} -P ${PROJECT_SOURCE_DIR}/cmake/manual_html.cmake
    DEPENDS ${page} ${PROJECT_SOURCE_DIR}/cmake/manual_html.cmake
    VERBATIM)
  add_custom_target(html_page_${file_name} ALL DEPENDS ${html})
  install(FILES ${html} DESTINATION doc)

  # The index gives each page with the summary of its NAME section ("NAME \- summary").
  file(READ ${page} text)
  if(NOT text MATCHES "\n[.]SH NAME\n[^\n]* \\\\- ([^\n]*)")
    message(FATAL_ERROR "${page} has no NAME section of the form \"NAME \\- summary\"")
  endif()
  string(REPLACE "&" "&amp;" summary "${CMAKE_MATCH_1}")
  string(REPLACE "<" "&lt;" summary "${summary}")
  string(REPLACE ">" "&gt;" summary "${summary}")
  get_property(listed GLOBAL PROPERTY KESTRUNE_MANUAL_INDEX SET)
  if(NOT listed)
    # Written once every page is known, at the end of the top CMakeLists.txt.
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kestrune_manual_index)
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY KESTRUNE_MANUAL_INDEX
    "  <li><a href=\"${file_name}.html\">${name}(${section})</a>: ${summary}</li>\n")
endfunction()

# doc/index.html: the manual pages' index, in the order of their kestrune_man_page() lines.
function(kestrune_manual_index)
  get_property(KESTRUNE_MANUAL_ENTRIES GLOBAL PROPERTY KESTRUNE_MANUAL_INDEX)
  set(index ${PROJECT_BINARY_DIR}/doc/index.html)
  get_filename_component(KESTRUNE_MANUAL_STYLE_NAME ${KESTRUNE_MANUAL_STYLE} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/manual_index.html.in ${index} @ONLY)
  install(FILES ${index} ${KESTRUNE_MANUAL_STYLE} DESTINATION doc)
endfunction()

# kestrune_gzip(INPUT OUTPUT): the command that compresses INPUT into OUTPUT reproducibly.
function(kestrune_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${input} > ${output}
    DEPENDS ${input}
    VERBATIM)
endfunction()
