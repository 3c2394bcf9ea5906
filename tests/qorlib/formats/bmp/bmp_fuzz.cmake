# Fuzz target of the BMP reader. Here it is an ordinary program that CTest runs over the hostile
# bitmaps of tests/crashers/bmp, one test each; built with clang and LUMATIC_LIBFUZZER it is a
# libFuzzer target.
option(LUMATIC_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
add_executable(bmp_fuzz ${crashers_dir}/bmp_fuzz.cpp)
target_link_libraries(bmp_fuzz PRIVATE qor)
if(LUMATIC_LIBFUZZER)
  target_compile_definitions(bmp_fuzz PRIVATE LUMATIC_LIBFUZZER)
  target_link_options(bmp_fuzz PRIVATE -fsanitize=fuzzer)
else()
  file(GLOB bmp_crashers CONFIGURE_DEPENDS ${crashers_dir}/bmp/*)
  foreach(crasher ${bmp_crashers})
    get_filename_component(name ${crasher} NAME)
    add_test(NAME bmp_crasher.${name} COMMAND bmp_fuzz --expect-error ${crasher})
    set_tests_properties(bmp_crasher.${name} PROPERTIES TIMEOUT 30)
  endforeach()
endif()
