# The TIFF directory reader over directories made by hand, in memory and in files.
lumatic_test(tiffdir_tests ${CMAKE_CURRENT_LIST_DIR}/ptiffdir_test.cpp LIBS qor testtools)
