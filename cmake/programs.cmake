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
# depend only on the page) and installed into share/man/manSECTION. Windows has no man.
function(kestrune_man_page page)
  if(WIN32)
    return()
  endif()
  get_filename_component(file_name ${page} NAME)
  get_filename_component(extension ${page} LAST_EXT)
  string(SUBSTRING ${extension} 1 -1 section)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/man/${file_name})
  configure_file(${page} ${configured} @ONLY)
  kestrune_gzip(${configured} ${configured}.gz)
  add_custom_target(man_page_${file_name} ALL DEPENDS ${configured}.gz)
  install(FILES ${configured}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# kestrune_gzip(INPUT OUTPUT): the command that compresses INPUT into OUTPUT reproducibly.
function(kestrune_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${input} > ${output}
    DEPENDS ${input}
    VERBATIM)
endfunction()
