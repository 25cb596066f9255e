# The stand-in device libraries of the Windows build, as DLLs under the
# vendors' names: nvEncodeAPI64.dll (with the version resource of driver
# 550.54, file version 6.14.15.5054) and nvcuvid.dll beside the test programs,
# where a load by bare name finds them first; nvcuda.dll in
# HWVIDEO_WINDOWS_SYSTEM_DIR, whose files scripts/windows.sh copies into the
# Wine prefix's system directory (the encoder loads CUDA from there; the
# decoder's load by bare name finds it there too).
set(HWVIDEO_WINDOWS_SYSTEM_DIR ${CMAKE_BINARY_DIR}/system32)
file(MAKE_DIRECTORY ${HWVIDEO_WINDOWS_SYSTEM_DIR})

# hwsim_add_windows_dll(<target> <file name without .dll> DIRECTORY <dir>
#     [VERSION <A.B.C.D>] [DEFINES <macros...>] [OMIT_EXPORTS <names...>]
#     SOURCES <files...>)
# OMIT_EXPORTS builds a library lacking those exports: each name is renamed at
# compile time (an exported function stays exported, whatever the linker is
# told), so the DLL has no entry under that name.
# How every stand-in source is compiled for Windows.
function(hwsim_windows_compile_settings target)
    target_compile_options(${target} PRIVATE ${HWVIDEO_WARNINGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/platform/include)
    # No libavcodec for Windows: the stand-ins' real modes are unavailable.
    target_compile_definitions(${target} PRIVATE HWSIM_NVENC_WITHOUT_LIBAV HWSIM_NVCUVID_WITHOUT_LIBAV)
endfunction()

function(hwsim_add_windows_dll target name)
    cmake_parse_arguments(ARG "" "DIRECTORY;VERSION" "DEFINES;OMIT_EXPORTS;SOURCES" ${ARGN})
    add_library(${target} SHARED ${ARG_SOURCES})
    hwsim_windows_compile_settings(${target})
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
    foreach(omitted IN LISTS ARG_OMIT_EXPORTS)
        target_compile_definitions(${target} PRIVATE ${omitted}=hwsim_omitted_${omitted})
    endforeach()
    target_link_libraries(${target} PRIVATE Threads::Threads)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name} PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${ARG_DIRECTORY})
    if(ARG_VERSION)
        hwvideo_add_version_resource(${target} ${ARG_VERSION} "${name} stand-in")
    endif()
endfunction()

set(_sim ${CMAKE_SOURCE_DIR}/sim)
# The NVENC stand-in is compiled once; its copies under other version
# resources (the version-gate tests) link the same objects.
add_library(sim_nvenc_windows_objects OBJECT ${_sim}/nvenc/nvenc_sim.cpp ${_sim}/nvenc/nvenc_bitstream.cpp)
hwsim_windows_compile_settings(sim_nvenc_windows_objects)
hwsim_add_windows_dll(sim_nvenc nvEncodeAPI64
    DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    VERSION 6.14.15.5054
    SOURCES $<TARGET_OBJECTS:sim_nvenc_windows_objects>)
hwsim_add_windows_dll(sim_cuda nvcuda
    DIRECTORY ${HWVIDEO_WINDOWS_SYSTEM_DIR}
    SOURCES ${_sim}/cuda/cuda_sim.cpp)
set(HWSIM_CUDA_WINDOWS_SOURCES ${_sim}/cuda/cuda_sim.cpp)
set(HWSIM_NVCUVID_WINDOWS_SOURCES ${_sim}/nvcuvid/nvcuvid_sim.cpp ${_sim}/nvcuvid/nvcuvid_sim_parser.cpp
    ${_sim}/nvcuvid/nvcuvid_sim_real.cpp ${_sim}/nvcuvid/nvcuvid_sim_exports.cpp)
hwsim_add_windows_dll(sim_nvcuvid nvcuvid
    DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    SOURCES ${HWSIM_NVCUVID_WINDOWS_SOURCES})

# The Direct3D 9 and DXVA2 stand-ins, one directory per set of libraries the
# decoding probe's scenarios need, under probe-dlls beside the test programs
# (the test puts one on the DLL search path of each child): both, a d3d9.dll
# without Direct3DCreate9Ex with dxva2.dll, and that d3d9.dll alone.
set(HWSIM_PROBE_DLL_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/probe-dlls)
hwsim_add_windows_dll(sim_d3d9 d3d9 DIRECTORY ${HWSIM_PROBE_DLL_DIR}/full SOURCES ${_sim}/d3d9/d3d9_sim_win32.cpp)
hwsim_add_windows_dll(sim_d3d9_no9ex d3d9 DIRECTORY ${HWSIM_PROBE_DLL_DIR}/no9ex
    DEFINES HWSIM_D3D9_WITHOUT_9EX SOURCES ${_sim}/d3d9/d3d9_sim_win32.cpp)
add_custom_command(TARGET sim_d3d9_no9ex POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HWSIM_PROBE_DLL_DIR}/d3d9only
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:sim_d3d9_no9ex> ${HWSIM_PROBE_DLL_DIR}/d3d9only/)
hwsim_add_windows_dll(sim_dxva2 dxva2 DIRECTORY ${HWSIM_PROBE_DLL_DIR}/full SOURCES ${_sim}/dxva2/dxva2_sim_win32.cpp)
target_link_libraries(sim_dxva2 PRIVATE ole32)
add_custom_command(TARGET sim_dxva2 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HWSIM_PROBE_DLL_DIR}/no9ex
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:sim_dxva2> ${HWSIM_PROBE_DLL_DIR}/no9ex/)
