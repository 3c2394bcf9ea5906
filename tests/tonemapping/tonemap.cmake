# The tone-mapping core and its pixel encoders.
lumatic_test(tonemap_tests tonemap_test.cpp tmencode_test.cpp LIBS tonemapping)
# The package registry fills its process-wide table, so it runs in a program of its own.
lumatic_test(tonemap_package_tests tmpackage_test.cpp LIBS tonemapping)
