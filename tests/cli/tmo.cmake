# Tone mapping and the percentile limit through the binary, on generated HDR pictures.
lumatic_test(cli_tmo_tests tmo_test.cpp LIBS runlumatic)
target_compile_definitions(cli_tmo_tests PRIVATE MAKESAMPLE_BIN="$<TARGET_FILE:makesample>")
add_dependencies(cli_tmo_tests lumatic makesample)
