# The deterministic run of json_entry_fuzz: a fresh work corpus each time, seeded from the seeds and
# from every input that ever failed, fixed seed and run count. Any failure fails the step and leaves
# its input in ${WORK}; add it to json-regression/ once it is fixed.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${FUZZER} -seed=1 -runs=${RUNS} -max_len=4096 -timeout=20 -rss_limit_mb=2048
          -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "json_entry_fuzz failed (${result}); the failing input is in ${WORK}")
endif()
