# BMP input through the binary: files of ImageMagick and PIL decode as PIL decodes them; hostile
# bitmaps fail with a reason.
lumatic_test(cli_bmp_tests bmp_test.cpp LIBS runlumatic)
add_dependencies(cli_bmp_tests lumatic)
target_compile_definitions(cli_bmp_tests PRIVATE
                           BMP_CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/bmp")
