# The JPEG reader through its kind, against djpeg and the files of cjpeg, ImageMagick, vips and
# PIL where those are installed.
lumatic_test(jpegread_tests ${CMAKE_CURRENT_LIST_DIR}/pjpegread_test.cpp LIBS qor testtools)
