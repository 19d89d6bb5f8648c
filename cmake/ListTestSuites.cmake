# Run at build time (cmake -P) on a built test program: writes CTEST_FILE with one ctest test per batch of at
# most four tests of one suite, in the order the program lists them. Input: PROGRAM, CTEST_FILE, LABEL,
# ENVIRONMENT.
execute_process(
  COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status})")
endif()

set(batch_size 4)
set(content "")
set(suite "")
set(batch "")
set(count 0)
set(part 0)

# Adds the ctest test for the batch gathered so far: the suite's name alone while the suite has one batch.
macro(close_batch)
  if(count GREATER 0)
    math(EXPR part "${part} + 1")
    set(name "${suite}")
    if(part GREATER 1 OR more)
      set(name "${suite}#${part}")
    endif()
    list(JOIN batch ":" filter)
    string(APPEND content "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABEL}]==] "
           "ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
    set(batch "")
    set(count 0)
  endif()
endmacro()

# A suite's line is its name and a dot at the start of the line, its tests are indented below it; a typed or
# parameterised one carries a comment after the name.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(tests_of_suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( +#.*)?$")
    list(APPEND order "${CMAKE_MATCH_1}")
    set(current "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED current)
    list(APPEND "tests_${current}" "${current}.${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(suite IN LISTS order)
  set(part 0)
  list(LENGTH "tests_${suite}" total)
  set(more FALSE)
  if(total GREATER batch_size)
    set(more TRUE)
  endif()
  foreach(test IN LISTS "tests_${suite}")
    list(APPEND batch "${test}")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      close_batch()
    endif()
  endforeach()
  close_batch()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test")
endif()
file(WRITE ${CTEST_FILE} "${content}")
