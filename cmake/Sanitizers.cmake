# The fuzz programs build in the AddressSanitizer tree (clang only), so the library is compiled once for both: its
# code carries libFuzzer's coverage counters there, which the test programs' own code does not need
# (`KAVRO_FUZZ_COVERAGE`, dropped by tests/CMakeLists.txt). A test program links the sanitizer runtime, whose
# coverage hooks do nothing unless libFuzzer is linked.
if(KAVRO_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(STATUS "The fuzz programs need clang: not built with ${CMAKE_CXX_COMPILER_ID}")
  set(KAVRO_BUILD_FUZZ OFF CACHE BOOL "Build the libFuzzer targets (clang only)" FORCE)
endif()
if(KAVRO_BUILD_FUZZ AND NOT KAVRO_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "The fuzz programs build in the address sanitizer variant (KAVRO_SANITIZE=address)")
endif()

if(KAVRO_SANITIZE STREQUAL "address")
  set(_kavro_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot emit the function-type check's prologue for the split parts of a coroutine.
    list(APPEND _kavro_san -fno-sanitize=function)
  endif()
elseif(KAVRO_SANITIZE STREQUAL "thread")
  set(_kavro_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KAVRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRO_SANITIZE must be empty, address or thread")
endif()
if(_kavro_san)
  add_compile_options(${_kavro_san})
  add_link_options(${_kavro_san})
endif()
if(KAVRO_SANITIZE STREQUAL "address")
  # Every check and every global carries a record that points at its names, so a position-independent program
  # starts by relocating over half a million pointers; ctest starts a test program once per test. Linked at its
  # address, a program starts without them.
  add_link_options(-no-pie)
endif()

set(KAVRO_FUZZ_COVERAGE)
if(KAVRO_BUILD_FUZZ)
  set(KAVRO_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
  add_compile_options(${KAVRO_FUZZ_COVERAGE})
endif()
