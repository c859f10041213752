# Fails if the DLL holds a 32-byte vector move that needs an aligned address:
# Windows aligns the stack to 16 bytes only, and such a move of a value kept
# on the stack would fault.
execute_process(COMMAND ${OBJDUMP} -d ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(REGEX MATCHALL "[^\n]*(vmovdqa|vmovaps|vmovapd|vmovntdq)[^\n]*ymm[^\n]*" aligned "${out}")
if(aligned)
    list(LENGTH aligned count)
    list(GET aligned 0 first)
    message(FATAL_ERROR "${count} aligned 32-byte moves in ${DLL}, the first:\n${first}")
endif()
string(FIND "${out}" "ymm" any)
if(any EQUAL -1)
    message(FATAL_ERROR "no 32-byte vector code in ${DLL}: the check has nothing to check")
endif()
