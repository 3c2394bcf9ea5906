# Odd files and odd peers through the binary: primaries, outputs, signals, messages, interop.
lumatic_test(cli_robustness_tests robustness_test.cpp LIBS runlumatic)
target_compile_definitions(cli_robustness_tests PRIVATE MAKESAMPLE_BIN="$<TARGET_FILE:makesample>")
add_dependencies(cli_robustness_tests lumatic makesample)
