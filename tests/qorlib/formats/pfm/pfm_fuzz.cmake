# Fuzz target of the PFM reader. Here it is an ordinary program that CTest runs over the
# hostile files of tests/crashers/pfm, one test each; tests/crashers/fuzz-pfm
# builds it with clang as a libFuzzer target (LUMATIC_LIBFUZZER).
option(LUMATIC_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
add_executable(pfm_fuzz ${crashers_dir}/pfm_fuzz.cpp)
target_link_libraries(pfm_fuzz PRIVATE qor)
if(LUMATIC_LIBFUZZER)
  target_compile_definitions(pfm_fuzz PRIVATE LUMATIC_LIBFUZZER)
  target_link_options(pfm_fuzz PRIVATE -fsanitize=fuzzer)
else()
  file(GLOB pfm_crashers CONFIGURE_DEPENDS ${crashers_dir}/pfm/*)
  foreach(crasher ${pfm_crashers})
    get_filename_component(name ${crasher} NAME)
    add_test(NAME pfm_crasher.${name} COMMAND pfm_fuzz --expect-error ${crasher})
    set_tests_properties(pfm_crasher.${name} PROPERTIES TIMEOUT 30)
  endforeach()
endif()
