# Build helpers shared by every directory.

set(HWVIDEO_WARNINGS -Wall -Wextra)

if(HWVIDEO_SANITIZE)
    add_compile_options(-fsanitize=${HWVIDEO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${HWVIDEO_SANITIZE})
endif()

# HWVIDEO_FUZZ (Clang only): every target is instrumented for libFuzzer's
# coverage, and tests/fuzz builds the libFuzzer decoder target.
if(HWVIDEO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "HWVIDEO_FUZZ needs Clang (CC=clang CXX=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Shared libraries are linked with every symbol resolved, except in a Clang
# sanitizer build: Clang links the sanitizer runtimes into executables only,
# and a shared library finds them there when it is loaded.
if(HWVIDEO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(HWVIDEO_NO_UNDEFINED "")
    # A C program loading the instrumented C++ library needs the C++ parts of
    # the runtimes (UndefinedBehaviorSanitizer's type checks) and libstdc++.
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
    # Vendor statuses outside the declared enumerators (an unknown CUresult
    # or mfxStatus from a driver) travel in the vendors' enum types by
    # design, and are logged by value: Clang's enum-range check (which GCC
    # does not make) is left out.
    add_compile_options(-fno-sanitize=enum)
else()
    set(HWVIDEO_NO_UNDEFINED "LINKER:--no-undefined")
endif()

# Where the stand-in device libraries are placed, under the names the library
# loads (tests put this directory on the dynamic loader's search path).
set(HWVIDEO_SIM_LIB_DIR ${CMAKE_BINARY_DIR}/simlib)
file(MAKE_DIRECTORY ${HWVIDEO_SIM_LIB_DIR})

# hwvideo_add_library_sources(<files...>): adds sources of one directory to
# the library.
function(hwvideo_add_library_sources)
    target_sources(hwvideo_objects PRIVATE ${ARGN})
endfunction()

# hwvideo_add_sim_library(<target> FILE_NAME <real file name>
#     [LINKS <link names...>] SOURCES <files...> [LIBS <libs...>])
# Builds a stand-in device library into HWVIDEO_SIM_LIB_DIR with the given
# real file name, plus a symbolic link for each name in LINKS.
function(hwvideo_add_sim_library target)
    cmake_parse_arguments(ARG "" "FILE_NAME;SONAME" "LINKS;SOURCES;LIBS" ${ARGN})
    add_library(${target} SHARED ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE ${HWVIDEO_WARNINGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
    set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${HWVIDEO_SIM_LIB_DIR}
        OUTPUT_NAME ${target}
        PREFIX "" SUFFIX "")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_FILE_NAME})
    if(ARG_SONAME)
        target_link_options(${target} PRIVATE "LINKER:-soname,${ARG_SONAME}")
    endif()
    foreach(link IN LISTS ARG_LINKS)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E create_symlink ${ARG_FILE_NAME} ${HWVIDEO_SIM_LIB_DIR}/${link})
    endforeach()
endfunction()

# Seconds a test may run before CTest stops it as hung. Every suite finishes
# in seconds, also under the sanitizers; a suite that needs longer asks for
# it with hwvideo_add_test's TIMEOUT.
set(HWVIDEO_TEST_TIMEOUT 60)
# Under Wine a hung program fails fast; a suite takes seconds there too, plus
# the start of Wine.
set(HWVIDEO_WINDOWS_TEST_TIMEOUT 120)

# hwvideo_add_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#     [DEPENDS <targets...>] [NO_SIM_PATH] [TIMEOUT <seconds>])
# A GoogleTest executable linked against the static library, registered with
# CTest. Unless NO_SIM_PATH is given the stand-in devices are on its loader
# search path. TIMEOUT replaces HWVIDEO_TEST_TIMEOUT (under Wine only when
# longer than HWVIDEO_WINDOWS_TEST_TIMEOUT).
function(hwvideo_add_test name)
    cmake_parse_arguments(ARG "NO_SIM_PATH" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
    hwvideo_default_test_timeouts()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${HWVIDEO_WARNINGS})
    target_link_libraries(${name} PRIVATE hwvideo_static ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/sim)
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    # The Media SDK dispatcher reads INTEL_MEDIA_RUNTIME to pick Intel's own
    # runtime over the loader's search path: empty, it finds only the stand-in.
    set(env "INTEL_MEDIA_RUNTIME=")
    if(NOT ARG_NO_SIM_PATH)
        list(APPEND env "LD_LIBRARY_PATH=${HWVIDEO_SIM_LIB_DIR}")
    endif()
    if(env)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    if(ARG_TIMEOUT)
        set(timeout ${ARG_TIMEOUT})
    else()
        set(timeout ${HWVIDEO_TEST_TIMEOUT})
    endif()
    if(WIN32 AND timeout LESS HWVIDEO_WINDOWS_TEST_TIMEOUT)
        set(timeout ${HWVIDEO_WINDOWS_TEST_TIMEOUT})
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

# hwvideo_default_test_timeouts(): at the end of the current directory's
# CMakeLists.txt, gives each of its tests that has no TIMEOUT of its own the
# default one, so that a test registered with plain add_test cannot hang for
# CTest's 1500 s either. hwvideo_add_test schedules it; a directory that
# registers tests only with add_test calls it itself.
function(hwvideo_default_test_timeouts)
    get_property(scheduled DIRECTORY PROPERTY HWVIDEO_TIMEOUTS_SCHEDULED)
    if(NOT scheduled)
        set_property(DIRECTORY PROPERTY HWVIDEO_TIMEOUTS_SCHEDULED TRUE)
        cmake_language(DEFER CALL _hwvideo_apply_default_test_timeouts)
    endif()
endfunction()

function(_hwvideo_apply_default_test_timeouts)
    if(WIN32)
        set(timeout ${HWVIDEO_WINDOWS_TEST_TIMEOUT})
    else()
        set(timeout ${HWVIDEO_TEST_TIMEOUT})
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} TIMEOUT current)
        if(NOT current)
            set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
        endif()
    endforeach()
endfunction()

# Adds every immediate subdirectory of the current directory that has a
# CMakeLists.txt.
macro(hwvideo_add_subdirectories)
    file(GLOB _hw_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _hw_children)
    foreach(_hw_child IN LISTS _hw_children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_hw_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_hw_child}/CMakeLists.txt)
            add_subdirectory(${_hw_child})
        endif()
    endforeach()
endmacro()

# hwvideo_add_version_resource(<target> <A.B.C.D> [<description>]): gives a
# Windows module a VERSIONINFO resource with file and product version A.B.C.D.
function(hwvideo_add_version_resource target version)
    string(REPLACE "." "," HW_VERSION_COMMAS "${version}")
    set(HW_VERSION_DOTS "${version}")
    set(HW_VERSION_DESCRIPTION "${ARGN}")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version_resource.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
