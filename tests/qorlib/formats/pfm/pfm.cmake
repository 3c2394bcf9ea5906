# The PFM reader and writer.
lumatic_test(pfm_tests ${CMAKE_CURRENT_LIST_DIR}/ppfm_test.cpp LIBS qor testtools)
