#include "jh_test_util.h"
