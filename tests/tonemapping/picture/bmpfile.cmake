# The BMP decoder: headers, palettes, masks, RLE escapes, seeking, hostile sizes.
lumatic_test(bmpfile_tests ${CMAKE_CURRENT_LIST_DIR}/bmpfile_test.cpp LIBS tonemapping)
