# Output bytes do not depend on the number of threads: a table of conversions at 1, 2, 4, 16.
lumatic_test(cli_thread_tests threads_test.cpp LIBS runlumatic)
target_compile_definitions(cli_thread_tests PRIVATE MAKESAMPLE_BIN="$<TARGET_FILE:makesample>")
add_dependencies(cli_thread_tests lumatic makesample)
