# Conversions between file formats, checked with independent tools.
lumatic_test(cli_format_tests formats_test.cpp LIBS runlumatic)
target_compile_definitions(cli_format_tests PRIVATE MAKESAMPLE_BIN="$<TARGET_FILE:makesample>")
add_dependencies(cli_format_tests lumatic makesample)
target_compile_definitions(cli_format_tests PRIVATE
                           CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/radiance")
