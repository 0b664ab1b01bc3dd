# tavro_git_info(<prefix> <fallback>): sets <prefix>_BRANCH, <prefix>_COMMIT
# and <prefix>_TAG in the caller's scope from the source tree's git checkout
# (current branch, short commit, tag naming exactly this commit); a value git
# cannot give is <fallback>.
function(tavro_git_info prefix fallback)
    find_package(Git QUIET)
    set(names BRANCH COMMIT TAG)
    set(args_BRANCH rev-parse --abbrev-ref HEAD)
    set(args_COMMIT rev-parse --short HEAD)
    set(args_TAG describe --tags --exact-match)
    foreach(name IN LISTS names)
        set(value "${fallback}")
        if(GIT_FOUND)
            execute_process(COMMAND ${GIT_EXECUTABLE} ${args_${name}}
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE out
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
            if(rc EQUAL 0 AND out)
                set(value "${out}")
            endif()
        endif()
        set(${prefix}_${name} "${value}" PARENT_SCOPE)
    endforeach()
endfunction()
