# One brief fuzzing run for CTest: the harness from the seed corpus, with a
# fixed seed, its new inputs in a folder of this run's own (removed after),
# so that the corpus in the source tree is only read. A crash leaves its
# input in WORK/artifacts/ and fails the test.
string(RANDOM LENGTH 12 run)
set(scratch ${WORK}/run-${run})
file(MAKE_DIRECTORY ${scratch} ${WORK}/artifacts)
execute_process(
  COMMAND ${HARNESS} -runs=${RUNS} -seed=1 -max_len=4096 -timeout=60
          -artifact_prefix=${WORK}/artifacts/ ${scratch} ${CORPUS}
  RESULT_VARIABLE status)
file(REMOVE_RECURSE ${scratch})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HARNESS} failed (${status}); its input is in ${WORK}/artifacts/")
endif()
