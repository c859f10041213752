# Fails if the core holds writable data of its own beyond the few that are
# the process's by their nature: a call's state lives in its call, so that
# calls side by side cannot reach one another's.
execute_process(COMMAND ${OBJDUMP} -t -C ${CORE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${CORE}")
endif()
# the host's face (its calls take turns, each from where the last ended), the
# settings a program makes once (path text, vector level, the file calls that
# tests replace), the count that keeps temporary names apart, and the lock and
# count of removals that free a disk all calls share
set(allowed "host\\(\\)::state|lastTexCoord|hostTuning|currentPathText|vectorLevel|fileCalls|systemFileCalls"
            "|temporaryFiles|droppedFiles|dropLock|guard variable|DW\\.ref\\.")
string(REPLACE ";" "" allowed "${allowed}")
# objects in the sections a program writes; constant tables are elsewhere
string(REGEX MATCHALL "[^\n]* O \\.(bss|data|data\\.rel|data\\.rel\\.local)[ \t][^\n]*" writable "${out}")
set(faults "")
foreach(symbol IN LISTS writable)
    if(NOT symbol MATCHES "${allowed}")
        list(APPEND faults "${symbol}")
    endif()
endforeach()
if(faults)
    string(REPLACE ";" "\n" faults "${faults}")
    message(FATAL_ERROR "writable data of the core's own:\n${faults}")
endif()
