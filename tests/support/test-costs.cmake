# The longest tests, with the seconds each took on a 2-core machine: ctest
# starts the costliest first, so that on a build tree without ctest's own
# record of past runs (a fresh clone) the longest do not start last and hold
# up the end of the run. After a run ctest goes by what it measured itself.
#
# Each test folder includes this file and calls kmr_test_costs() after its
# add_test calls; only the tests of that folder are touched.
function(kmr_test_costs)
  set(costs
    reliability_page_load=150
    audio_integration_stream_resume=112
    # the fuzzers wait for their build
    reliability_fuzz_build=80
    audio_integration_pipewire_output=73
    audio_integration_stream_resume_tsan=73
    audio_integration_stream_resume_asan=71
    reliability_fault_paths=70
    reliability_fault_paths_asan=69
    e2e.short_break=67
    e2e.reconnect=66
    reliability_fuzz_stream_decoder_fuzzer=61
    reliability_fuzz_command_fuzzer=61
    reliability_fuzz_page_request_fuzzer=61
    audio_integration_output_stream=58
    # the page's tests wait for its packages
    page_npm_ci=58
    page_controller=57
    reliability_soak=56
    e2e.media_controls=52
    shell.program.lifecycle=45
    e2e.display=43
    audio_integration_stalled_server=42
    page_layout=33
    e2e.looks=33)
  get_property(here DIRECTORY PROPERTY TESTS)
  foreach(entry IN LISTS costs)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(name IN_LIST here)
      set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
  endforeach()
endfunction()
