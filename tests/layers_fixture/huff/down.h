#pragma once
#include <sys/stat.h>
#include "common/failure.h"
#include "tokens/token.h"
#include "huff/tree.h"
