# The Radiance reader and writer, with the peer programs' pictures where those are installed.
lumatic_test(radiance_tests pradiance_test.cpp LIBS qor)
