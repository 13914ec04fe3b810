# Tests that bind the page's compiled-in station ports (8020 and 9001). Each
# runs in a network namespace of its own (tests/support/own-loopback), with a
# loopback that no other test sees, so they run at once with everything else.
# Where no namespace can be made here (neither root nor unprivileged user
# namespaces), they hold the ctest resource lock "station_ports" instead and
# run one after another.
#
# Each test folder with such tests includes this file (the launcher is a
# variable of the including folder; the probe runs once per configure):
#
#   add_test(NAME t COMMAND ${KMR_STATION_PORTS_LAUNCHER} prog args...)
#   kmr_station_ports(t [t...])
get_property(kmr_own_loopback_probed GLOBAL PROPERTY KMR_OWN_LOOPBACK_WORKS SET)
set(KMR_OWN_LOOPBACK ${CMAKE_CURRENT_LIST_DIR}/own-loopback)
if(NOT kmr_own_loopback_probed)
  execute_process(COMMAND ${KMR_OWN_LOOPBACK} --check
    RESULT_VARIABLE kmr_own_loopback_check OUTPUT_QUIET ERROR_QUIET)
  if(kmr_own_loopback_check EQUAL 0)
    set_property(GLOBAL PROPERTY KMR_OWN_LOOPBACK_WORKS ON)
    message(STATUS "Tests on the station ports: a network namespace each")
  else()
    set_property(GLOBAL PROPERTY KMR_OWN_LOOPBACK_WORKS OFF)
    message(STATUS "Tests on the station ports: no network namespace can be made here, "
      "they run one after another (lock station_ports)")
  endif()
endif()
get_property(kmr_own_loopback_works GLOBAL PROPERTY KMR_OWN_LOOPBACK_WORKS)
if(kmr_own_loopback_works)
  set(KMR_STATION_PORTS_LAUNCHER ${KMR_OWN_LOOPBACK})
else()
  set(KMR_STATION_PORTS_LAUNCHER)
endif()

function(kmr_station_ports)
  if(NOT KMR_STATION_PORTS_LAUNCHER)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK station_ports)
  endif()
endfunction()
