# Real faults under a split, through the host emulator as a user runs it.
#
#   CASE=full_disk   a file system with room for about two of four tile files
#                    (a tmpfs of 3 MB, mounted here; root only): every tile file
#                    that remains is the one an ample disk gets, and each missing
#                    one has its "Cannot write the file" message
#   CASE=unreadable  a source whose reads fail (a link to /proc/self/mem) and a
#                    folder named output.obj: no tile file, and their messages
#
# Prints "SKIP:" with the reason where the case cannot be made here.
cmake_policy(VERSION 3.20)

# Splits prefix; out gets the messages, or "host failed" with the reason.
function(split prefix out)
    execute_process(COMMAND ${EMULATOR} ${HOST} ${LIBRARY} processUvTiles ${prefix} 1
        OUTPUT_VARIABLE messages ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT err MATCHES "processUvTiles returned 1")
        set(messages "host failed (${rc}): ${err}")
    endif()
    string(REPLACE "\r\n" "\n" messages "${messages}")
    set(${out} "${messages}" PARENT_SCOPE)
endfunction()

function(expect_files folder expected)
    file(GLOB made RELATIVE ${folder} ${folder}/*)
    list(SORT made)
    if(NOT "${made}" STREQUAL "${expected}")
        message(FATAL_ERROR "files in ${folder}: ${made}, expected ${expected}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Splits prefix and fails unless the messages are expected and the folder
# holds output.obj alone.
function(expect_unreadable what prefix expected)
    split(${prefix} messages)
    if(NOT messages STREQUAL expected)
        message(FATAL_ERROR "${what}:\n${messages}\nexpected:\n${expected}")
    endif()
    expect_files(${prefix} "output.obj")
endfunction()

if(CASE STREQUAL "unreadable")
    set(prefix "${WORK}/mem/")
    file(MAKE_DIRECTORY ${prefix})
    file(CREATE_LINK /proc/self/mem ${prefix}output.obj SYMBOLIC)
    expect_unreadable("a source whose reads fail" ${prefix}
        "Opening file:${prefix}output.obj\n\nCannot read the file: ${prefix}output.obj")
    set(prefix "${WORK}/folder/")
    file(MAKE_DIRECTORY ${prefix}output.obj)
    expect_unreadable("a folder named output.obj" ${prefix} "\nCannot open the file: ${prefix}output.obj")
    message(STATUS "unreadable sources reported")
    return()
endif()

# CASE=full_disk
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
    message("SKIP: mounting a small file system needs root")
    return()
endif()
# a 0.8 MB mesh over four UDIM tiles; each tile file has 0.85 MB
string(REPEAT "v 0.125000 0.250000 0.375000\nvt 0.250000 0.500000\nvt 1.250000 0.500000\n" 5 head)
string(REPEAT "vt 0.250000 1.500000\nvt 1.250000 1.500000\nf 1/1/1 2/2/2 3/3/3\n" 5 tail)
string(REPEAT "${head}${tail}" 1200 mesh)
set(ample "${WORK}/ample/")
set(disk "${WORK}/disk/")
file(MAKE_DIRECTORY ${ample} ${disk})
file(WRITE ${ample}output.obj "${mesh}")
split(${ample} ample_messages)
if(ample_messages MATCHES "^host failed")
    message(FATAL_ERROR "${ample_messages}")
endif()

execute_process(COMMAND mount -t tmpfs -o size=3m varnock-test ${disk} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message("SKIP: cannot mount a tmpfs here: ${err}")
    return()
endif()
file(COPY ${ample}output.obj DESTINATION ${disk})
split(${disk} messages)
# what the full disk left, kept before it is unmounted
file(GLOB made RELATIVE ${disk} ${disk}tile_*.obj)
foreach(tile IN LISTS made)
    file(SHA256 ${disk}${tile} hash_${tile})
endforeach()
execute_process(COMMAND umount ${disk})

set(tiles tile_1001.obj tile_1011.obj tile_1002.obj tile_1012.obj)  # in the order of the visit
set(expected "Opening file:${disk}output.obj\n")
set(kept "")
set(missing 0)
foreach(tile IN LISTS tiles)
    string(APPEND expected "writing: ${disk}${tile}\n")
    if(tile IN_LIST made)
        file(SHA256 ${ample}${tile} want)
        if(NOT want STREQUAL hash_${tile})
            message(FATAL_ERROR "${tile} on the full disk differs from the one on an ample disk")
        endif()
        list(APPEND kept ${tile})
    else()
        string(APPEND expected "\nCannot write the file: ${disk}${tile}")
        math(EXPR missing "${missing} + 1")
    endif()
endforeach()
if(NOT messages STREQUAL expected)
    message(FATAL_ERROR "messages on the full disk:\n${messages}\nexpected:\n${expected}")
endif()
if(missing EQUAL 0 OR missing EQUAL 4)
    message(FATAL_ERROR "the disk should have held some of the tile files but not all: ${made}")
endif()
message(STATUS "full disk: kept ${kept} complete, ${missing} reported and removed")
