# The same request alone and under mpirun on 3, 4, 5 and 7 ranks: the same
# output, byte for byte. The replicated methods split 16 replicates over the
# ranks, and the paths (100001) are a multiple of none of these counts, so
# that a share that drops a remainder changes the figures. At 1100001 paths
# importance_sampling's replicates exceed 2^16 scenarios: each rank draws the
# pilot and folds the scenarios below its band. Run by CTest with -DEXE,
# -DMPIEXEC and -DBOOK.
set(every --method monte_carlo,quasi_monte_carlo,importance_sampling,exact --level 0.99,0.999
          --paths 100001)
set(folded --method importance_sampling --level 0.99 --paths 1100001)
foreach(kind IN ITEMS every folded)
  set(request --book ${BOOK} ${${kind}} --format json)
  execute_process(COMMAND ${EXE} ${request} OUTPUT_VARIABLE alone RESULT_VARIABLE alone_status)
  if(NOT alone_status EQUAL 0)
    message(FATAL_ERROR "status ${alone_status} alone")
  endif()
  string(FIND "${alone}" "\"quantile_low_95\"" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "no interval in the output:\n${alone}")
  endif()
  foreach(ranks IN ITEMS 3 4 5 7)
    execute_process(COMMAND ${MPIEXEC} --allow-run-as-root --oversubscribe -np ${ranks} ${EXE} ${request}
                    OUTPUT_VARIABLE shared RESULT_VARIABLE shared_status TIMEOUT 120)
    if(NOT shared_status EQUAL 0)
      message(FATAL_ERROR "status ${shared_status} on ${ranks} ranks")
    endif()
    if(NOT alone STREQUAL shared)
      message(FATAL_ERROR "alone:\n${alone}\non ${ranks} ranks:\n${shared}")
    endif()
  endforeach()
endforeach()
