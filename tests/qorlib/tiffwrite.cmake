# The TIFF writer's suite; its interoperability tests run libtiff's tools, libvips, ImageMagick
# and exiftool, and skip when one is missing.
lumatic_test(tiffwrite_tests ptiffwrite_test.cpp LIBS qor)
