# The fuzz step of CI: the fuzz target from a fresh corpus seeded with the fixture set, with a fixed
# seed and a fixed number of runs, so the same build always runs the same inputs. A crash it finds
# is replayed through the decode boundary: one that a helper contains (a system library's own
# fault) is reported for the regression corpus and does not fail the step; anything else does.
# Arguments: FUZZER, DRIVER, SEEDS, WORK, RUNS.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${FUZZER} -seed=1 -runs=${RUNS}
          -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE fuzz_result)
if(fuzz_result EQUAL 0)
  return()
endif()
file(GLOB found ${WORK}/artifacts/*)
if(NOT found)
  message(FATAL_ERROR "The fuzz run failed (${fuzz_result}) without leaving an input behind.")
endif()
execute_process(COMMAND ${DRIVER} ${found} RESULT_VARIABLE triage)
if(NOT triage EQUAL 0)
  message(FATAL_ERROR "The fuzz run found an input that the decode boundary does not contain: ${found}")
endif()
message(STATUS "The fuzz run stopped at a fault inside a system library that the decode boundary contains. "
               "Add the input to tests/fuzz/regression: ${found}")
