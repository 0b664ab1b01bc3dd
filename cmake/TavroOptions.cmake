# Compiler settings shared by every target of the tree.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)

# lld links the large sanitized test binaries in half the time of the
# default linker; the default stays where lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TAVRO_HAVE_LLD)
if(TAVRO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# The sanitizer trees (the fuzz tree is one) keep line tables only: their
# reports name file and line all the same, and they build a sixth faster.
if(TAVRO_SANITIZE OR TAVRO_TSAN)
    set(CMAKE_C_FLAGS_DEBUG "-g1")
    set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()

if(TAVRO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # The test programs start by the thousand; a position-dependent
    # executable has none of the million relative relocations that the
    # sanitizer's metadata brings, which were a quarter of each start.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(TAVRO_TSAN)
    if(TAVRO_SANITIZE)
        message(FATAL_ERROR "TAVRO_TSAN and TAVRO_SANITIZE cannot be combined")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # GLib's own locks and queues are invisible to TSan: every target links
    # this interposer ahead of GLib (see the source for what it does).
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(TAVRO_TSAN_GOBJECT REQUIRED IMPORTED_TARGET gobject-2.0)
    add_library(tavro_tsan_glib SHARED ${CMAKE_CURRENT_LIST_DIR}/tavro-tsan-glib.cpp)
    target_link_libraries(tavro_tsan_glib PRIVATE PkgConfig::TAVRO_TSAN_GOBJECT ${CMAKE_DL_LIBS})
    # Named first on every link line so that it comes before GLib and GObject
    # in the lookup order; link_libraries adds the build dependency.
    link_libraries(tavro_tsan_glib)
    add_link_options($<TARGET_FILE:tavro_tsan_glib>)
endif()

find_package(PkgConfig REQUIRED)

# tavro_add_areas(prefix BUILT areas... PLANNED areas...): adds
# <prefix><area> for every built area and stops the configure step when one
# of them has no CMakeLists.txt. A planned area is reported and skipped; once
# its folder exists it must move to the built list, or it would be skipped
# unseen.
function(tavro_add_areas prefix)
    cmake_parse_arguments(A "" "" "BUILT;PLANNED" ${ARGN})
    foreach(area IN LISTS A_BUILT)
        set(dir ${prefix}${area})
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
            message(FATAL_ERROR "area ${dir} is listed as built but ${dir}/CMakeLists.txt does not exist")
        endif()
        add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endforeach()
    foreach(area IN LISTS A_PLANNED)
        set(dir ${prefix}${area})
        if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
            message(FATAL_ERROR "area ${dir} is listed as planned but exists: list it with the built areas")
        endif()
        message(STATUS "area ${dir}: planned, not built yet")
    endforeach()
endfunction()

# tavro_add_children(dir): add every direct sub-directory of dir that has a
# CMakeLists.txt (benchmarks and fuzz targets, one folder per area).
function(tavro_add_children dir)
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# tavro_add_gtest(name sources... LIBS libs...): one GoogleTest binary
# registered with CTest.
function(tavro_add_gtest name)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    # tests/test-time.h and the other helpers shared by every test
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tavro_add_node_module(name sources...): a Node-API module built against the
# ABI-stable Node-API headers of the installed node (no node-gyp), with
# node-addon-api from node_modules. The result is <build>/node/<name>.node.
find_path(NODE_API_INCLUDE_DIR node_api.h
    PATHS /usr/include/node /usr/local/include/node
    NO_DEFAULT_PATH)
set(NODE_ADDON_API_DIR ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api)

function(tavro_add_node_module name)
    if(NOT NODE_API_INCLUDE_DIR)
        message(FATAL_ERROR "node_api.h not found: install nodejs headers")
    endif()
    add_library(${name} MODULE ${ARGN})
    target_include_directories(${name} PRIVATE ${NODE_API_INCLUDE_DIR} ${NODE_ADDON_API_DIR})
    target_compile_definitions(${name} PRIVATE NAPI_VERSION=8 NAPI_DISABLE_CPP_EXCEPTIONS
                                               NODE_GYP_MODULE_NAME=${name})
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        SUFFIX ".node"
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/node
        CXX_VISIBILITY_PRESET hidden)
endfunction()

# tavro_add_fuzzer(name sources... LIBS libs...): a libFuzzer target built
# with clang under AddressSanitizer and UBSan (skipped with other compilers).
# scripts/fuzz builds and runs every target named fuzz_*.
function(tavro_add_fuzzer name)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        return()
    endif()
    cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
    add_executable(${name} ${F_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
