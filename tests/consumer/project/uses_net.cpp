#include "net/http_access.h"
#include "text/rules.h"
