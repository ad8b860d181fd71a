# The same request alone and under mpirun on 4 ranks: the same output, byte
# for byte. Run by CTest with -DEXE, -DMPIEXEC and -DBOOK.
set(request --book ${BOOK} --method monte_carlo,quasi_monte_carlo,importance_sampling,exact
            --level 0.99,0.999 --paths 100001
            --format json)
execute_process(COMMAND ${EXE} ${request} OUTPUT_VARIABLE alone RESULT_VARIABLE alone_status)
execute_process(COMMAND ${MPIEXEC} --allow-run-as-root --oversubscribe -np 4 ${EXE} ${request}
                OUTPUT_VARIABLE ranks RESULT_VARIABLE ranks_status)
if(NOT alone_status EQUAL 0 OR NOT ranks_status EQUAL 0)
  message(FATAL_ERROR "status ${alone_status} alone, ${ranks_status} on 4 ranks")
endif()
if(NOT alone STREQUAL ranks)
  message(FATAL_ERROR "alone:\n${alone}\non 4 ranks:\n${ranks}")
endif()
string(FIND "${alone}" "\"quantile_low_95\"" found)
if(found EQUAL -1)
  message(FATAL_ERROR "no interval in the output:\n${alone}")
endif()
