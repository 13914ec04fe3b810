# sanitizers.cmake: the build flavours of the native code. A library or test
# binary that has sanitizer builds is made once per flavour from one source
# list, each copy given its flavour with kmr_sanitize(), so that a source
# added to the list is in every flavour:
#   ""     the plain build, the one the program is made of
#   -asan  AddressSanitizer with UndefinedBehaviorSanitizer
#   -tsan  ThreadSanitizer
# Flavours are target name suffixes: kmr_audio, kmr_audio-asan, kmr_audio-tsan.
set(KMR_SANITIZED_FLAVOURS -asan -tsan)
set(KMR_FLAVOURS "" ${KMR_SANITIZED_FLAVOURS})

# What a sanitized test runs with: stack traces with every report, and a
# failed test on the first one.
# ThreadSanitizer also leaves out what it cannot see inside libpulse.
set(KMR_TSAN_OPTIONS halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp)
set(KMR_SANITIZER_ENV
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=${KMR_TSAN_OPTIONS}")

# kmr_add_flavoured_library(<name> <source>...): the static library <name> in
# every flavour (<name>, <name>-asan, <name>-tsan), each from the same sources.
function(kmr_add_flavoured_library name)
  foreach(flavour IN LISTS KMR_FLAVOURS)
    add_library(${name}${flavour} STATIC ${ARGN})
    kmr_sanitize(${name}${flavour} "${flavour}")
  endforeach()
endfunction()

# kmr_sanitize(<target> <flavour>): compiles <target> with the sanitizers of
# <flavour> and links it, and whatever links it, with their runtimes. The
# plain flavour leaves <target> as it is.
function(kmr_sanitize target flavour)
  if(flavour STREQUAL "")
    return()
  elseif(flavour STREQUAL "-asan")
    set(flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  elseif(flavour STREQUAL "-tsan")
    set(flags -fsanitize=thread -fno-omit-frame-pointer)
  else()
    message(FATAL_ERROR "kmr_sanitize(${target}): no flavour '${flavour}'")
  endif()
  # GCC's flow analysis sees the instrumentation and warns falsely inside
  # libstdc++ (std::regex's std::function, std::string's memcpy); the plain
  # build keeps both warnings for the same sources.
  # -O1, after the build type's own level, so it wins: the sanitizers check
  # the same code there (ASan's own advice is -O1), and GCC took up to twice
  # as long over instrumented code at -O3 (the host's unit test file: 54 s
  # of CPU against 31 s under ASan+UBSan, 19 s against 14 s under TSan).
  target_compile_options(${target} PRIVATE ${flags} -O1 -Wno-maybe-uninitialized -Wno-restrict)
  target_link_options(${target} PUBLIC ${flags})
endfunction()
