#include "tests/support/scope_guard.h"
