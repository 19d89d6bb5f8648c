# One ctest test per batch of a GoogleTest suite's tests, not per test: a test process costs a tenth of a CPU-second to start under
# the sanitizers, more than most tests take, and a suite's tests share their fixtures' set-up anyway. ctest still
# names the suite that failed, and its output shows the test; `--gtest_filter` runs one test by hand.
set(KAVRO_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/ListTestSuites.cmake)

function(kavro_add_test_suites target label environment)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D CTEST_FILE=${ctest_file} -D LABEL=${label}
            -D ENVIRONMENT=${environment} -P ${KAVRO_SUITE_LISTER}
    VERBATIM)
  # A program not built (the thread variant builds only the threads programs) shows as one failing, unlabelled test.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
