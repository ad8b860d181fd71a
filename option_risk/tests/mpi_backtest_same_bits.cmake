# The historical methods' backtests alone and under mpirun on 3 ranks: the
# same output and the same picture, byte for byte, in JSON and in CSV. The
# 1,859 daily returns less a window of 250 leave 1,609 forecast days, which
# 3 does not divide, so that a share that drops or repeats a day changes
# the series. Run by CTest with -DEXE, -DMPIEXEC, -DBOOK (a one-day
# horizon's), -DHISTORY and -DBASE, where this run makes its own folder.
string(TIMESTAMP now "%s")
string(RANDOM LENGTH 12 tag)
set(FOLDER ${BASE}/run_${now}_${tag})
file(MAKE_DIRECTORY ${FOLDER})
foreach(format IN ITEMS json csv)
  foreach(filter IN ITEMS ewma garch)
    set(request --book ${BOOK} --history ${HISTORY} --method historical,filtered_historical
                --filter ${filter} --level 0.99,0.975 --backtest --format ${format})
    file(REMOVE ${FOLDER}/alone.svg ${FOLDER}/shared.svg)
    execute_process(COMMAND ${EXE} ${request} --plot ${FOLDER}/alone.svg
                    OUTPUT_VARIABLE alone RESULT_VARIABLE alone_status ERROR_VARIABLE alone_err)
    if(NOT alone_status EQUAL 0)
      message(FATAL_ERROR "status ${alone_status} alone (${format}, ${filter}): ${alone_err}")
    endif()
    string(LENGTH "${alone}" size)
    if(size LESS 1000)
      message(FATAL_ERROR "too little output alone (${format}, ${filter}):\n${alone}")
    endif()
    execute_process(COMMAND ${MPIEXEC} --allow-run-as-root --oversubscribe -np 3 ${EXE} ${request}
                            --plot ${FOLDER}/shared.svg
                    OUTPUT_VARIABLE shared RESULT_VARIABLE shared_status
                    ERROR_VARIABLE shared_err TIMEOUT 120)
    if(NOT shared_status EQUAL 0)
      message(FATAL_ERROR "status ${shared_status} on 3 ranks (${format}, ${filter}): "
                          "${shared_err}")
    endif()
    if(NOT alone STREQUAL shared)
      message(FATAL_ERROR "${format}, ${filter} alone:\n${alone}\non 3 ranks:\n${shared}")
    endif()
    if(NOT EXISTS ${FOLDER}/alone.svg OR NOT EXISTS ${FOLDER}/shared.svg)
      message(FATAL_ERROR "${format}, ${filter}: no picture alone or on 3 ranks")
    endif()
    file(READ ${FOLDER}/alone.svg alone_svg)
    file(READ ${FOLDER}/shared.svg shared_svg)
    if(NOT alone_svg STREQUAL shared_svg)
      message(FATAL_ERROR "${format}, ${filter}: the picture on 3 ranks is not the one alone")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${FOLDER})
