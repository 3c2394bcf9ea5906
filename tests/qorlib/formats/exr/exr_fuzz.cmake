# Fuzz target of the OpenEXR reader. Here it is an ordinary program that CTest runs over the
# hostile files of tests/crashers/exr, one test each; tests/crashers/fuzz-exr builds it with clang
# as a libFuzzer target (LUMATIC_LIBFUZZER). A fragment that builds every reader's target steps in
# for this one where it exists.
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/../fuzz.cmake)
  option(LUMATIC_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
  set(crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
  add_executable(exr_fuzz ${crashers_dir}/exr_fuzz.cpp)
  target_link_libraries(exr_fuzz PRIVATE qor)
  if(LUMATIC_LIBFUZZER)
    target_compile_definitions(exr_fuzz PRIVATE LUMATIC_LIBFUZZER)
    target_link_options(exr_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    file(GLOB exr_crashers CONFIGURE_DEPENDS ${crashers_dir}/exr/*)
    foreach(crasher ${exr_crashers})
      get_filename_component(name ${crasher} NAME)
      add_test(NAME exr_crasher.${name} COMMAND exr_fuzz --expect-error ${crasher})
      set_tests_properties(exr_crasher.${name} PROPERTIES TIMEOUT 30)
    endforeach()
  endif()
endif()
