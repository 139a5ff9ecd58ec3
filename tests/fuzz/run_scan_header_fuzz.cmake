# The deterministic run of scan_header_fuzz: a fresh work corpus each time (so every run starts
# from the same inputs), seeded from the fixture set, fixed seed and run count. Any crash fails.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${FUZZER} -seed=1 -runs=${RUNS} -max_len=70000 -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scan_header_fuzz failed (${result}); the crashing input is in ${WORK}")
endif()
