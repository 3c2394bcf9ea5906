# Fuzz target of the TIFF reader: an ordinary program that CTest runs over the hostile files of
# tests/crashers/tiff, one test each; built with clang and LUMATIC_LIBFUZZER it is a libFuzzer
# target. Where a fragment for every fuzz target exists, that one registers it.
if(NOT TARGET tiff_fuzz)
  set(tiff_crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
  add_executable(tiff_fuzz ${tiff_crashers_dir}/tiff_fuzz.cpp)
  target_link_libraries(tiff_fuzz PRIVATE qor)
  if(LUMATIC_LIBFUZZER)
    target_compile_definitions(tiff_fuzz PRIVATE LUMATIC_LIBFUZZER)
    target_link_options(tiff_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    file(GLOB tiff_crashers CONFIGURE_DEPENDS ${tiff_crashers_dir}/tiff/*)
    foreach(crasher ${tiff_crashers})
      get_filename_component(name ${crasher} NAME)
      add_test(NAME tiff_crasher.${name} COMMAND tiff_fuzz --expect-error ${crasher})
      set_tests_properties(tiff_crasher.${name} PROPERTIES TIMEOUT 30)
    endforeach()
  endif()
endif()
