# Option values that no picture can come from, and sizes too big to make, through the binary.
lumatic_test(cli_option_value_tests option_values_test.cpp LIBS runlumatic)
add_dependencies(cli_option_value_tests lumatic)
