# The TIFF writer's suite; its interoperability tests run libtiff's tools, libvips, ImageMagick
# and exiftool, and skip when one is missing.
lumatic_test(tiffwrite_tests ${CMAKE_CURRENT_LIST_DIR}/ptiffwrite_test.cpp LIBS qor testtools)
