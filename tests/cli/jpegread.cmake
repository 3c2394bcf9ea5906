# JPEG input through the binary, checked with djpeg, cjpeg, ImageMagick, vips, PIL and exiftool.
lumatic_test(cli_jpegread_tests ${CMAKE_CURRENT_LIST_DIR}/jpegread_test.cpp LIBS runlumatic)
target_compile_definitions(cli_jpegread_tests PRIVATE MAKESAMPLE_BIN="$<TARGET_FILE:makesample>")
add_dependencies(cli_jpegread_tests lumatic makesample)
