# Links go through lld where the toolchain can use it: the test programs each link the whole library with its
# debug information, and lld does that in about a third of the CPU time of the default linker. Set
# KAVRO_LINKER to "default" to keep the toolchain's own.
set(KAVRO_LINKER "lld" CACHE STRING "Linker to use where the compiler accepts it: lld or default")
if(KAVRO_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KAVRO_HAVE_LLD)
  if(KAVRO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the toolchain's default linker")
  endif()
elseif(NOT KAVRO_LINKER STREQUAL "default")
  message(FATAL_ERROR "KAVRO_LINKER must be lld or default")
endif()
