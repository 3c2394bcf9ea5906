# The PNG reader and writer against PIL, ImageMagick and vips.
lumatic_test(png_tests ${CMAKE_CURRENT_LIST_DIR}/ppng_test.cpp LIBS qor testtools)
target_compile_definitions(png_tests PRIVATE PNG_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
