# The BMP reader: header fields, rectangles, seeking and its error codes.
lumatic_test(bmp_reader_tests ${CMAKE_CURRENT_LIST_DIR}/pbmp_test.cpp LIBS qor testtools)
