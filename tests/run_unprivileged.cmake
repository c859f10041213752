# The read-only cases stop only an unprivileged user. Run as root (as CI is),
# they would be skipped: this runs them again as the user "nobody", in a
# folder of its own, and fails unless they ran and passed.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
    message(STATUS "not root: the export tests ran the read-only cases themselves")
    return()
endif()
# a folder that nobody can reach whatever the build tree's own permissions,
# with copies of the test program and the library
execute_process(COMMAND mktemp -d /tmp/varnock-unprivileged.XXXXXX OUTPUT_VARIABLE work
                OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(library_name ${LIBRARY} NAME)
file(COPY ${TESTS} ${LIBRARY} DESTINATION ${work})
get_filename_component(tests_name ${TESTS} NAME)
execute_process(COMMAND chmod -R a+rX ${work})
execute_process(COMMAND chown -R nobody ${work})
execute_process(
    COMMAND setpriv --reuid=nobody --regid=nogroup --clear-groups
            ${work}/${tests_name} ${work}/${library_name} --gtest_filter=*ReadOnly*
    WORKING_DIRECTORY ${work} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${work})
message("${out}")
if(NOT rc EQUAL 0 OR out MATCHES "SKIPPED" OR NOT out MATCHES "PASSED  \\] 2 tests")
    message(FATAL_ERROR "the read-only cases did not pass as an unprivileged user")
endif()
