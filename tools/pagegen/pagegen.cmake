# kmr_page_store(<target> FUNCTION <ns::name> [EVERY_PAGE_HASH <key>]
#                [STATION_HOST <host>] [VERSION <version>]
#                FILES <key> <path> [<key> <path> ...])
#
# Makes the static library <target> holding the generated function
# `kmr::host::PageStore <ns::name>()`, whose files are Brotli-compressed into
# the resource bundle <target> (cmake/resources.cmake). The station host and
# the version are written into the page script by the rewrites of
# rewrites.json, which the page's tests apply too; a rewrite that does not
# match as often as that file says fails the build. A file that does not
# exist stops the configuration, unless a custom command of the same
# directory makes it: a page store never lacks a page silently.
include(${PROJECT_SOURCE_DIR}/cmake/resources.cmake)
set(KMR_PAGE_REWRITES ${CMAKE_CURRENT_LIST_DIR}/rewrites.json)

function(kmr_page_store target)
  cmake_parse_arguments(PS "" "FUNCTION;EVERY_PAGE_HASH;STATION_HOST;VERSION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(packed_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.packed)
  file(MAKE_DIRECTORY ${packed_dir})
  set(args --out ${out} --function ${PS_FUNCTION} --bundle ${target} --packed-dir ${packed_dir}
    --rewrites ${KMR_PAGE_REWRITES})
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
  set(packed)
  set(bundled)
  while(PS_FILES)
    list(POP_FRONT PS_FILES key path)
    get_source_file_property(generated ${path} GENERATED)
    if(NOT EXISTS ${path} AND NOT generated)
      message(FATAL_ERROR "${target}: the page file ${key} (${path}) does not exist")
    endif()
    list(APPEND args --file ${key}=${path})
    list(APPEND deps ${path})
    list(APPEND packed ${packed_dir}${key}.br)
    string(SUBSTRING ${key} 1 -1 alias)
    list(APPEND bundled ${alias} ${packed_dir}${key}.br)
  endwhile()
  add_custom_command(OUTPUT ${out} ${packed}
    COMMAND kmr-pagegen ${args}
    DEPENDS kmr-pagegen ${KMR_PAGE_REWRITES} ${deps}
    COMMENT "Generating page store ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  kmr_add_resources(${target} BUNDLE ${target} FILES ${bundled})
  target_link_libraries(${target} PUBLIC kmr_host_api)
endfunction()
