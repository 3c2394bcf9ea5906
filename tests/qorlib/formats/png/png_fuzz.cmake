# Fuzz target of the PNG reader. Here it is an ordinary program that CTest runs over the
# hostile files of tests/crashers/png, one test each; tests/crashers/fuzz-png
# builds it with clang as a libFuzzer target (LUMATIC_LIBFUZZER).
option(LUMATIC_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
add_executable(png_fuzz ${crashers_dir}/png_fuzz.cpp)
target_link_libraries(png_fuzz PRIVATE qor)
if(LUMATIC_LIBFUZZER)
  target_compile_definitions(png_fuzz PRIVATE LUMATIC_LIBFUZZER)
  target_link_options(png_fuzz PRIVATE -fsanitize=fuzzer)
else()
  file(GLOB png_crashers CONFIGURE_DEPENDS ${crashers_dir}/png/*)
  foreach(crasher ${png_crashers})
    get_filename_component(name ${crasher} NAME)
    add_test(NAME png_crasher.${name} COMMAND png_fuzz --expect-error ${crasher})
    set_tests_properties(png_crasher.${name} PROPERTIES TIMEOUT 30)
  endforeach()
endif()
