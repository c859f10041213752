# Builds the DLL once more in another folder and fails unless the two files
# are identical byte for byte.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DVARNOCK_TESTS=OFF
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target Varnock RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build failed")
endif()
file(SHA256 ${DLL} first)
file(SHA256 ${WORK}/bin/Varnock.dll second)
if(NOT first STREQUAL second)
    message(FATAL_ERROR "two builds differ: ${first} and ${second}")
endif()
message(STATUS "both builds: ${first}")
