# The OpenEXR reader and writer against files that the OpenEXR library itself writes and reads.
lumatic_test(exr_tests ${CMAKE_CURRENT_LIST_DIR}/pexr_test.cpp LIBS qor testtools PkgConfig::OPENEXR)
