# The tabulated cosine of the wide bilateral filter.
lumatic_test(tcos_tests tcos_test.cpp LIBS tonemapping)
