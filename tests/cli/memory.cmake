# Memory from tiny files: pictures that claim huge sides, through the binary.
lumatic_test(cli_memory_tests memory_test.cpp LIBS runlumatic)
add_dependencies(cli_memory_tests lumatic)
