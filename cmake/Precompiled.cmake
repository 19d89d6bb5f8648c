# Precompiled headers: the standard library, fmt and (for tests) GoogleTest are parsed once per build tree instead of
# once per object, which is where most of a cold build's time went. The library and the programs precompile only
# headers from outside the project, so touching one of ours rebuilds exactly the objects that include it; the test
# programs' header also holds the library headers nearly all of them include (tests/CMakeLists.txt).
option(KAVRO_PRECOMPILE_HEADERS "Precompile the outside headers every object parses" ON)

set(KAVRO_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <exception>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <ostream> <span> <sstream> <stdexcept>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# Gives `target` its own precompiled header of the outside headers; `extra` are further outside headers for it.
function(kavro_precompile target)
  if(KAVRO_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${KAVRO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# Lets `target` use the precompiled header `donor` made: both must be compiled with the same flags and definitions.
function(kavro_reuse_precompiled target donor)
  if(KAVRO_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
