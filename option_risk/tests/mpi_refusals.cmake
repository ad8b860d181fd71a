# Ranks that are not given the same good request: the job ends within the
# time allowed, with status 2, nothing on standard output and one line of
# the command's on standard error: the first refusing rank's (after its
# number if it is not rank 0). mpirun's own notes of a rank's non-zero
# status may follow it. Run by CTest with -DEXE, -DMPIEXEC and -DDOCS (the
# folder of the example books).
set(two ${DOCS}/two_underlyings.json)
set(straddle ${DOCS}/straddle.json)
set(good "--book ${two} --method monte_carlo --paths 100000")
set(rank_0 "-np 1 ${EXE} ${good} :")
#   the ranks' words after mpirun's options (no path holds a blank); the
#   one line expected
set(cases
  "${rank_0} -np 1 ${EXE} --book /nonexistent --method monte_carlo --paths 100000"
  "option_risk: rank 1: --book '/nonexistent': cannot be read: No such file or directory"

  "${rank_0} -np 1 ${EXE} --book ${two} --method monte_carlo --paths 200000"
  "option_risk: rank 1: its request is not rank 0's: paths 200000, where rank 0 has paths 100000 (every rank must be given the same request)"

  "-np 2 ${EXE} ${good} : -np 1 ${EXE} --book ${two} --method quasi_monte_carlo --paths 100000"
  "option_risk: rank 2: its request is not rank 0's: method quasi_monte_carlo, where rank 0 has method monte_carlo (every rank must be given the same request)"

  "${rank_0} -np 1 ${EXE} --book ${straddle} --method monte_carlo --paths 100000"
  "option_risk: rank 1: its request is not rank 0's: name S, where rank 0 has underlying 1 name A (every rank must be given the same request)"

  "-np 3 ${EXE} --book ${two} --paths 1"
  "option_risk: --paths '1': must be a whole number from 2 to 268435456 (the sample is held in memory, 8 bytes a path)"

  "-np 1 ${EXE} --book /nonexistent : -np 2 ${EXE} ${good}"
  "option_risk: --book '/nonexistent': cannot be read: No such file or directory"
)
list(LENGTH cases length)
math(EXPR last "${length} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET cases ${i} words)
  separate_arguments(ranks UNIX_COMMAND "${words}")
  list(GET cases ${j} expected)
  execute_process(COMMAND ${MPIEXEC} --allow-run-as-root --oversubscribe ${ranks}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
  string(REGEX MATCHALL "option_risk:[^\n]*" lines "${err}")
  if(NOT status EQUAL 2 OR NOT out STREQUAL "" OR NOT lines STREQUAL expected)
    message(FATAL_ERROR "mpirun ${words}\nstatus ${status} (expected 2)\nstandard output:\n${out}\n"
                        "its lines:\n${lines}\nexpected:\n${expected}\nstandard error:\n${err}")
  endif()
endforeach()
