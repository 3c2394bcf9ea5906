# Fuzz target of the Radiance reader. Here it is an ordinary program that CTest runs over the
# hostile pictures of tests/crashers/radiance, one test each; tests/crashers/fuzz-radiance builds
# it with clang as a libFuzzer target (LUMATIC_LIBFUZZER).
option(LUMATIC_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
add_executable(radiance_fuzz ${crashers_dir}/radiance_fuzz.cpp)
target_link_libraries(radiance_fuzz PRIVATE qor)
if(LUMATIC_LIBFUZZER)
  target_compile_definitions(radiance_fuzz PRIVATE LUMATIC_LIBFUZZER)
  target_link_options(radiance_fuzz PRIVATE -fsanitize=fuzzer)
else()
  file(GLOB radiance_crashers CONFIGURE_DEPENDS ${crashers_dir}/radiance/*)
  foreach(crasher ${radiance_crashers})
    get_filename_component(name ${crasher} NAME)
    add_test(NAME radiance_crasher.${name} COMMAND radiance_fuzz --expect-error ${crasher})
    set_tests_properties(radiance_crasher.${name} PROPERTIES TIMEOUT 30)
  endforeach()
endif()
