# The harness of the end-to-end suites: sanitizer reports are recognised, the environment (and
# with it the sanitizer options of scripts/run-tests) reaches the spawned program.
lumatic_test(cli_harness_tests run_lumatic_test.cpp LIBS runlumatic)
