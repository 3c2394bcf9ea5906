# The Radiance picture toolkit: pixels, scanlines, header lines, resolution strings.
lumatic_test(radiance_format_tests ${CMAKE_CURRENT_LIST_DIR}/radiance_format_test.cpp
             LIBS tonemapping)
