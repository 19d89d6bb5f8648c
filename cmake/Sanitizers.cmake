if(KAVRO_BUILD_FUZZ)
  # libFuzzer builds instrument the whole tree; only the fuzz programs link the fuzzer's main. Clang 14 cannot
  # emit the function-type check's prologue for the split parts of a coroutine, so that one check is left out.
  set(_kavro_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
                 -fno-omit-frame-pointer)
elseif(KAVRO_SANITIZE STREQUAL "address")
  set(_kavro_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND _kavro_san -fno-sanitize=function) # the coroutine prologue, as above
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
