# Fuzz targets of the readers: every tests/crashers/<reader>_fuzz.cpp, with its hostile files in
# tests/crashers/<reader>/. Here each target is an ordinary program that CTest runs over its
# reader's files, one test each (<reader>_crasher.<file>); tests/crashers/fuzz builds it with clang
# as a libFuzzer target (LUMATIC_LIBFUZZER). A new reader needs only those two, nothing here.
option(LUMATIC_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(crashers_dir ${CMAKE_SOURCE_DIR}/tests/crashers)
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${crashers_dir}/*_fuzz.cpp)
foreach(source ${fuzz_sources})
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" reader ${target})
  add_executable(${target} ${source})
  # The program's own library, so that every reader it registers is there.
  target_link_libraries(${target} PRIVATE lumaticdriver)
  if(LUMATIC_LIBFUZZER)
    target_compile_definitions(${target} PRIVATE LUMATIC_LIBFUZZER)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # One known place for the runner to find it.
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    file(GLOB crashers CONFIGURE_DEPENDS ${crashers_dir}/${reader}/*)
    foreach(crasher ${crashers})
      get_filename_component(name ${crasher} NAME)
      add_test(NAME ${reader}_crasher.${name} COMMAND ${target} --expect-error ${crasher})
      set_tests_properties(${reader}_crasher.${name} PROPERTIES TIMEOUT 30)
    endforeach()
  endif()
endforeach()
