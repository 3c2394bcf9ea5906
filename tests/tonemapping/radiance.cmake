# The Radiance picture toolkit: pixels, scanlines, header lines, resolution strings.
lumatic_test(radiance_format_tests radiance_format_test.cpp LIBS tonemapping)
