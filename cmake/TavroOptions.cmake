# Compiler settings shared by every target of the tree.

# The compiler cache takes paths under the source root as relative ones
# (its base directory), so that another clone of the same commit, as CI
# makes, hits the objects this one cached. It looks objects up by the
# sources and the headers the compiler listed last time (its depend mode):
# a miss then runs the compiler once, not the preprocessor first for a
# hash and the compiler after it (a sixth of a cold build's compile time).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(TAVRO_CCACHE ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_DEPEND=1
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${TAVRO_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVRO_CCACHE})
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

# Behind the compiler cache the sanitizer trees (the ones CI builds) name
# their sources relative to the source root, in debug information and in
# __FILE__, as a build run from the source root would: ccache hands the
# compiler paths relative to the build directory ("../../core/..."), and
# these maps take the build directory as "." and that prefix away. Another
# clone of the same commit, as CI makes, then hits the objects this one
# cached, and reports read the same in every clone.
if(CCACHE_PROGRAM AND (TAVRO_SANITIZE OR TAVRO_TSAN))
    file(RELATIVE_PATH TAVRO_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
    add_compile_options(-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.
                        -fdebug-prefix-map=${TAVRO_SOURCE_FROM_BUILD}/=
                        -fmacro-prefix-map=${TAVRO_SOURCE_FROM_BUILD}/=)
endif()

if(TAVRO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # One ASan runtime per process, the shared one: node loads it ahead
        # of our modules (LD_PRELOAD), and the programs that node tests start
        # inherit the preload, which clashes with the static runtime clang
        # links into executables by default.
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                        OUTPUT_VARIABLE TAVRO_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
        get_filename_component(TAVRO_ASAN_RUNTIME_DIR ${TAVRO_ASAN_RUNTIME} DIRECTORY)
        add_link_options(-shared-libsan -Wl,-rpath,${TAVRO_ASAN_RUNTIME_DIR})
    endif()
    # The test programs start by the thousand; a position-dependent
    # executable has none of the million relative relocations that the
    # sanitizer's metadata brings, which were a quarter of each start.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The fuzz targets live in the ASan tree (scripts/build asan): every library
# object carries libFuzzer's coverage instrumentation (test code does not:
# the top CMakeLists.txt turns it off there), and only the fuzz targets link
# libFuzzer itself (tavro_add_fuzzer). The node modules and the tests of the
# tree run with the instrumentation's hooks left at the runtime's defaults.
if(TAVRO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "TAVRO_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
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

# tavro_add_gtest(name sources... LIBS libs... [SHARDS n] [COST seconds]):
# one GoogleTest binary registered with CTest.
#
# CTest runs the binary whole, one process for all its cases, or in n shards
# (GoogleTest's own sharding) for the few binaries whose cases take long
# together. A sanitized test program takes about half a second to start and
# end (libraries, shadow memory, the leak check): run once per case, that
# was most of the suite's time. A failing case is named in the binary's
# output ("[  FAILED  ]"), which scripts/test gathers. With
# -DTAVRO_TEST_EACH=ON every case is a CTest test of its own, for
# `ctest -R Suite.Case` while working on one. COST (about the seconds a
# shard takes in the sanitizer trees) makes CTest start the long ones first
# in a tree it has not run before; afterwards it goes by the times it saw.
option(TAVRO_TEST_EACH "Register every GoogleTest case as a CTest test of its own" OFF)

# The sanitizer trees (the ones CI builds) compile a target's sources a few
# to a translation unit: each source parses the same headers again
# (GoogleTest, GLib, the transport's classes), which was most of its compile
# time; six of the client API tests take 29 s to compile one by one and 7 s
# together. The combined files include the sources by a path relative to
# the build tree, so that another clone of the same commit still hits the
# compiler cache. A source with compile settings of its own, a generated one
# and a C source stay alone. -DTAVRO_UNITY=OFF compiles every source alone.
if(TAVRO_SANITIZE OR TAVRO_TSAN)
    option(TAVRO_UNITY "Compile a target's sources a few to a translation unit" ON)
else()
    option(TAVRO_UNITY "Compile a target's sources a few to a translation unit" OFF)
endif()
set(TAVRO_UNITY_BATCH 6)

function(tavro_unity name)
    get_target_property(sources ${name} SOURCES)
    get_target_property(dir ${name} SOURCE_DIR)
    get_target_property(bin ${name} BINARY_DIR)
    set(kept)
    set(batch)
    set(batches 0)
    foreach(src IN LISTS sources)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
        set(own)
        foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED)
            get_source_file_property(value ${abs} DIRECTORY ${dir} ${prop})
            if(value)
                set(own 1)
            endif()
        endforeach()
        if(own OR src MATCHES "^\\$<" OR NOT abs MATCHES "\\.(cpp|cc)$")
            list(APPEND kept ${src})
            continue()
        endif()
        list(APPEND batch ${abs})
        list(LENGTH batch n)
        if(n EQUAL TAVRO_UNITY_BATCH)
            tavro_unity_file(${name} ${bin} ${batches} "${batch}" out)
            list(APPEND kept ${out})
            math(EXPR batches "${batches} + 1")
            set(batch)
        endif()
    endforeach()
    if(batch)
        tavro_unity_file(${name} ${bin} ${batches} "${batch}" out)
        list(APPEND kept ${out})
    endif()
    set_property(TARGET ${name} PROPERTY SOURCES ${kept})
endfunction()

function(tavro_unity_file name bin index files result)
    list(LENGTH files n)
    if(n EQUAL 1)
        set(${result} ${files} PARENT_SCOPE)
        return()
    endif()
    set(out ${bin}/${name}-unity-${index}.cpp)
    set(text "// Generated: sources of ${name}, compiled as one translation unit.\n")
    foreach(file IN LISTS files)
        file(RELATIVE_PATH rel ${bin} ${file})
        string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
    set(${result} ${out} PARENT_SCOPE)
endfunction()

# Libraries compile source by source unless named here: a static library's
# objects are the units a program takes from it (a test links a library
# whose other members it does not need, or defines a symbol a member would),
# and many sources give file-local names (GObject type boilerplate, signal
# tables) that clash when compiled together. These compile together and no
# program replaces a member of theirs (the client's libraries alone took a
# sixth of a tree's compile time, compiled source by source). Left out: the channel, net,
# wire, video and USB libraries, the proxy, classroom, clipboard and API
# ones (file-local names clash) and tavro_client_input (the platform test
# defines its context functions).
set(TAVRO_UNITY_LIBRARIES tavro_srt tavro_audio tavro_bbdecoder tavro_common tavro_core_common tavro_smb
    tavro_x11_connection tavro_client_platform tavro_client_context tavro_client_flow tavro_client_hooks
    tavro_module_code tavro_client_printing tavro_client_audio tavro_client_camera tavro_client_display
    tavro_client_guest tavro_client_smb tavro_client_usb)
# Programs whose sources clash the same way (the proxy tests name their
# agents' messages alike in namespaces they each use whole).
set(TAVRO_UNITY_SKIP tavro-test-host proxy_test)

# tavro_unity_tree(dir): the programs made under dir and the libraries
# above, at the end of the top folder, once every source setting is made.
function(tavro_unity_tree dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(target IN_LIST TAVRO_UNITY_SKIP)
            continue()
        elseif(type STREQUAL "EXECUTABLE" OR target IN_LIST TAVRO_UNITY_LIBRARIES)
            tavro_unity(${target})
        endif()
    endforeach()
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        tavro_unity_tree(${child})
    endforeach()
endfunction()

function(tavro_add_gtest name)
    cmake_parse_arguments(T "" "SHARDS;COST" "LIBS" ${ARGN})
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    # tests/test-time.h and the other helpers shared by every test
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    if(TAVRO_TEST_EACH)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
        return()
    endif()
    if(NOT T_SHARDS)
        set(T_SHARDS 1)
    endif()
    math(EXPR last "${T_SHARDS} - 1")
    foreach(index RANGE ${last})
        set(test ${name})
        if(T_SHARDS GREATER 1)
            set(test ${name}/${index})
        endif()
        add_test(NAME ${test} COMMAND ${name})
        set_tests_properties(${test} PROPERTIES TIMEOUT 1200
            ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
        if(T_COST)
            set_tests_properties(${test} PROPERTIES COST ${T_COST})
        endif()
    endforeach()
endfunction()

# tavro_add_node_module(name sources...): a Node-API module built against the
# ABI-stable Node-API headers of the installed node (no node-gyp), with
# node-addon-api from node_modules. The result is <build>/node/<name>.node.
find_path(NODE_API_INCLUDE_DIR node_api.h
    PATHS /usr/include/node /usr/local/include/node
    NO_DEFAULT_PATH)
set(NODE_ADDON_API_DIR ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api)

# tavro_node_api_sources(target module-name): compiles the target's sources
# as code of the Node-API module module-name (headers, API version, hidden
# symbols); for a module target and for an object library of module code.
function(tavro_node_api_sources target module)
    if(NOT NODE_API_INCLUDE_DIR)
        message(FATAL_ERROR "node_api.h not found: install nodejs headers")
    endif()
    target_include_directories(${target} PRIVATE ${NODE_API_INCLUDE_DIR} ${NODE_ADDON_API_DIR})
    target_compile_definitions(${target} PRIVATE NAPI_VERSION=8 NAPI_DISABLE_CPP_EXCEPTIONS
                                                 NODE_GYP_MODULE_NAME=${module})
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
endfunction()

function(tavro_add_node_module name)
    add_library(${name} MODULE ${ARGN})
    tavro_node_api_sources(${name} ${name})
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        SUFFIX ".node"
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/node)
    # Our SRT transport keeps its names (srt_*, the srt namespace, CUDT...)
    # inside the module: libavformat brings Debian's libsrt into the same
    # process, whose own references would otherwise bind to our classes.
    # The module's own functions bind inside it: node exports the C++
    # library's inline functions it instantiated itself (shared_ptr's
    # reference counting among them), and the module's calls would
    # otherwise run node's copies, built apart from ours (and without the
    # sanitizers' instrumentation in a sanitizer tree).
    target_link_options(${name} PRIVATE
        -Wl,--exclude-libs,libtavro_srt.a:libtavro_srt_fec.a
        -Wl,-Bsymbolic-functions)
    # node exports its own libuv, which comes first in the lookup order: the
    # TSan layer's libuv wrappers are reached under other names
    # (cmake/tavro-tsan-glib.cpp).
    if(TAVRO_TSAN)
        target_link_options(${name} PRIVATE
            -Wl,--wrap=uv_close -Wl,--wrap=uv_loop_close -Wl,--wrap=uv_async_send)
    endif()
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
    # The static runtime: libFuzzer brings the C++ library ahead of a shared
    # one, which must come first; nothing preloads a runtime into a fuzzer.
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -static-libsan)
endfunction()
