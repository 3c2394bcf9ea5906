# Histograms and percentiles, and the bilateral filter that builds on them.
lumatic_test(histogram_tests ${CMAKE_CURRENT_LIST_DIR}/phisto_test.cpp LIBS testsupport)
lumatic_test(bilateral_tests ${CMAKE_CURRENT_LIST_DIR}/pbilat_test.cpp LIBS testsupport)
