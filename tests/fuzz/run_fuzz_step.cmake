# The deterministic run of one fuzz target: a fresh work corpus each time (so every run starts from
# the same inputs), seeded from SEEDS (its seeds and every input that ever failed), a fixed seed and
# run count, and the target's own FLAGS (a list: input length, memory and time limits). Any failure
# fails the step and leaves its input in ${WORK}; add that input to the target's regression folder
# once it is fixed. Arguments: NAME, FUZZER, SEEDS, WORK, RUNS, FLAGS.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${FUZZER} -seed=1 -runs=${RUNS} ${FLAGS} -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NAME} failed (${result}); the failing input is in ${WORK}")
endif()
