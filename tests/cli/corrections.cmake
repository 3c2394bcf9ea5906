# Lens-flare removal, white balance, histogram matching and dequantization through the binary.
lumatic_test(cli_correction_tests ${CMAKE_CURRENT_LIST_DIR}/corrections_test.cpp LIBS runlumatic)
add_dependencies(cli_correction_tests lumatic)
