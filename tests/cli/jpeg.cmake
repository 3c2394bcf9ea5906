# JPEG and JPEG-HDR output through the binary, checked with cjpeg, djpeg, jpegtran, exiftool, PIL,
# ImageMagick and vips.
lumatic_test(cli_jpeg_tests ${CMAKE_CURRENT_LIST_DIR}/jpeg_test.cpp LIBS runlumatic)
add_dependencies(cli_jpeg_tests lumatic)
