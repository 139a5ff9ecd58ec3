# The deterministic run of page_frame_fuzz: a fresh work corpus each time, seeded from the seed
# frames and from every input that ever failed, fixed seed and run count. Any failure fails the step
# and leaves its input in ${WORK}; add it to frame-regression/ once it is fixed. The malloc limit
# makes a body read before its size was checked a failure.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${FUZZER} -seed=1 -runs=${RUNS} -max_len=8192 -malloc_limit_mb=64 -timeout=20
          -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "page_frame_fuzz failed (${result}); the failing input is in ${WORK}")
endif()
