# kmr_page_store(<target> FUNCTION <ns::name> [EVERY_PAGE_HASH <key>]
#                [STATION_HOST <host>] [VERSION <version>]
#                FILES <key> <path> [<key> <path> ...])
#
# Makes the static library <target> holding the generated function
# `kmr::host::PageStore <ns::name>()`. A file that does not exist stops the
# configuration, unless a custom command of the same directory makes it: a
# page store never lacks a page silently.
function(kmr_page_store target)
  cmake_parse_arguments(PS "" "FUNCTION;EVERY_PAGE_HASH;STATION_HOST;VERSION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(args --out ${out} --function ${PS_FUNCTION})
  if(PS_EVERY_PAGE_HASH)
    list(APPEND args --every-page-hash ${PS_EVERY_PAGE_HASH})
  endif()
  if(PS_STATION_HOST)
    list(APPEND args --station-host ${PS_STATION_HOST})
  endif()
  if(PS_VERSION)
    list(APPEND args --version ${PS_VERSION})
  endif()
  set(deps)
  while(PS_FILES)
    list(POP_FRONT PS_FILES key path)
    get_source_file_property(generated ${path} GENERATED)
    if(NOT EXISTS ${path} AND NOT generated)
      message(FATAL_ERROR "${target}: the page file ${key} (${path}) does not exist")
    endif()
    list(APPEND args --file ${key}=${path})
    list(APPEND deps ${path})
  endwhile()
  add_custom_command(OUTPUT ${out}
    COMMAND kmr-pagegen ${args}
    DEPENDS kmr-pagegen ${deps}
    COMMENT "Generating page store ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC kmr_host_api)
endfunction()
