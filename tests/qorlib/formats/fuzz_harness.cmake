# The shared body of the fuzz targets (tests/crashers/fuzz_target.h and reader_fuzz.h), tested on a
# reader kind of its own; the test brings its own main.
lumatic_test(fuzz_harness_tests ${CMAKE_SOURCE_DIR}/tests/crashers/fuzz_harness_test.cpp
             LIBS testsupport)
target_compile_definitions(fuzz_harness_tests PRIVATE LUMATIC_FUZZ_HARNESS_TEST)
